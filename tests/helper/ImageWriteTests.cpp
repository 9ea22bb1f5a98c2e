// Writing an image onto a drive: the passes on plain files, and the real helper writing onto loop
// devices made here and marked external on its command line.
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/BlockDevices.h"
#include "tests/helper/HelperProcess.h"
#include "tests/helper/LoopDisk.h"
#include "tests/support/TestUsers.h"
#include "us_orlent_Velmora_helper/ImageWriting.h"

using namespace velmora;
using namespace velmora::test;
using ipc::Json;

namespace {

constexpr const char* kFlash = "flashImage:toDisk:trim:verify:reply:";

struct Report {
    std::string phase;
    int64_t done, total;
    bool operator==(const Report&) const = default;
};

std::string readAll(const std::string& path, size_t limit = size_t(-1)) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string buf(1 << 20, '\0');
    ssize_t n;
    while (out.size() < limit && (n = read(fd, buf.data(), std::min(buf.size(), limit - out.size()))) > 0)
        out.append(buf.data(), size_t(n));
    close(fd);
    return out;
}

void writeAt(const std::string& path, off_t offset, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
    close(fd);
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 12)) & 0xff);
    return s;
}

// The passes on plain files, reports collected.
struct Passes {
    std::vector<Report> reports;
    helper::FlashControl hooks() {
        helper::FlashControl h;
        h.progress = [this](const std::string& p, int64_t d, int64_t t) { reports.push_back({p, d, t}); };
        return h;
    }
};

// A 512 MiB image as a drive would hold it: an MBR with one Linux partition from 1 MiB, an ext4
// in it holding a few files of data, the rest empty.
std::string makeDiskImage(const TempDir& dir) {
    const long long size = 512ll << 20;
    std::string image = dir / "disk.img", content = dir / "content";
    makeDirs(content);
    for (int i = 0; i < 3; ++i) writeFile(content + "/file" + std::to_string(i), pattern(3u << 20, unsigned(i)));
    if (!makeSparseFile(image, size)) return {};
    std::string mbr(512, '\0');
    unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0};
    uint32_t first = 2048, count = uint32_t(size / 512 - first);
    std::memcpy(entry + 8, &first, 4);
    std::memcpy(entry + 12, &count, 4);
    std::memcpy(mbr.data() + 446, entry, 16);
    mbr[510] = char(0x55);
    mbr[511] = char(0xaa);
    writeAt(image, 0, mbr);
    if (!run("/usr/sbin/mkfs.ext4", {"-q", "-F", "-d", content, "-E", "offset=1048576", image,
                                     std::to_string((size - (1 << 20)) / 1024) + "k"}))
        return {};
    return image;
}

// One flash call with its progress reports; `onReport` runs on the connection's thread.
struct FlashRun {
    Json reply;
    std::vector<Report> reports;
};
FlashRun flash(HelperProcess& helper, const std::string& image, const std::string& disk, bool trim, bool verify,
               std::function<void(const Report&)> onReport = {}) {
    auto reports = std::make_shared<std::vector<Report>>();
    auto lock = std::make_shared<std::mutex>();
    auto c = helper.connect([=](const std::string& op, const Json& a) {
        if (op != "flashDidProgress:bytesDone:total:") return;
        Report r{a[0].get<std::string>(), a[1].get<int64_t>(), a[2].get<int64_t>()};
        {
            std::lock_guard g(*lock);
            reports->push_back(r);
        }
        if (onReport) onReport(r);
    });
    auto r = c->callSync(kFlash, Json::array({image, disk, trim, verify}), std::chrono::minutes(4));
    c->invalidate();
    std::lock_guard g(*lock);
    return {r.reply.value_or(Json(r.error)), *reports};
}

} // namespace

TEST(ImagePasses, TenMillionBytesArePaddedToWholeBlocksAndReportedAtTheCadence) {
    TempDir dir{"velmora-passes"};
    std::string image = dir / "image", device = dir / "device";
    writeFile(image, pattern(10'000'000, 1));
    writeFile(device, "");
    int in = open(image.c_str(), O_RDONLY | O_CLOEXEC), out = open(device.c_str(), O_RDWR | O_CLOEXEC);
    Passes passes;
    auto w = helper::writeImage(in, out, device, 10'000'000, false, passes.hooks());
    EXPECT_TRUE(w.ok) << w.message;
    EXPECT_EQ(passes.reports,
              (std::vector<Report>{{"writing", 8'388'608, 10'000'000}, {"writing", 10'000'000, 10'000'000}}));
    struct stat st {};
    fstat(out, &st);
    EXPECT_EQ(st.st_size, 8'388'608 + 1'613'824);
    passes.reports.clear();
    auto v = helper::verifyImage(in, out, 10'000'000, passes.hooks());
    EXPECT_TRUE(v.ok) << v.message;
    EXPECT_EQ(passes.reports.back(), (Report{"verifying", 10'000'000, 10'000'000}));

    // One byte changed on the "drive" is found.
    writeAt(device, 9'000'000, std::string(1, char(~pattern(10'000'000, 1)[9'000'000])));
    auto bad = helper::verifyImage(in, out, 10'000'000, {});
    EXPECT_EQ(bad.message, "Verification failed — the drive doesn’t match the image.");
    EXPECT_FALSE(bad.ok);
    close(in);
    close(out);
}

TEST(ImagePasses, ReadErrorsAndImagesThatChangeSizeFail) {
    TempDir dir{"velmora-passes"};
    std::string device = dir / "device", image = dir / "image";
    writeFile(device, "");
    writeFile(image, pattern(3'000'000, 2));
    int out = open(device.c_str(), O_RDWR | O_CLOEXEC);
    // A descriptor that can't be read from (a folder) stands for an image whose medium fails.
    int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto r = helper::writeImage(folder, out, device, 3'000'000, false, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Couldn’t read the image at 0 bytes (errno 21).");
    // An image shorter than it was when the write began.
    int in = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    auto shortRead = helper::writeImage(in, out, device, 5'000'000, false, {});
    EXPECT_FALSE(shortRead.ok);
    EXPECT_EQ(shortRead.message, "The image file changed while it was being written (3000000 of 5000000 bytes read).");
    close(in);
    close(folder);
    close(out);
}

TEST(ImagePasses, TrimLeavesZeroChunksZeroAndTheVerifyReadsThemBack) {
    TempDir dir{"velmora-passes"};
    std::string image = dir / "image", device = dir / "device";
    writeFile(image, std::string(16u << 20, '\0') + pattern(1u << 20, 3));
    // The drive held something else where the image is empty.
    writeFile(device, pattern(17u << 20, 9));
    int in = open(image.c_str(), O_RDONLY | O_CLOEXEC), out = open(device.c_str(), O_RDWR | O_CLOEXEC);
    auto w = helper::writeImage(in, out, device, 17 << 20, true, {});
    ASSERT_TRUE(w.ok) << w.message;
    auto v = helper::verifyImage(in, out, 17 << 20, {});
    EXPECT_TRUE(v.ok) << v.message;
    EXPECT_EQ(readAll(device), readAll(image));
    close(in);
    close(out);
}

TEST(ImageWriting, WritesADiskImageOntoAnExternalLoopDeviceVerifiedByteForByte) {
    TempDir dir{"velmora-flash"};
    std::string image = makeDiskImage(dir);
    ASSERT_FALSE(image.empty());
    std::string target = dir / "target";
    ASSERT_TRUE(makeSparseFile(target, 600ll << 20));
    // The drive held other data, also where the image is empty.
    for (long long at = 0; at < (512ll << 20); at += 8ll << 20) writeAt(target, at + 4096, pattern(4096, 5));
    LoopDisk loop(target);
    ASSERT_TRUE(loop.ok());
    HelperProcess helper({"--external-disk", loop.name()});

    auto run = flash(helper, image, loop.name(), true, true);
    EXPECT_EQ(run.reply, Json::array({true, "Flashed successfully."}));
    // Each pass reports after every full chunk (each is past the 4,000,000-byte step) and once more at its end.
    const int64_t total = 512ll << 20;
    for (std::string phase : {"writing", "verifying"}) {
        std::vector<Report> expected;
        for (int64_t done = 8ll << 20; done <= total; done += 8ll << 20) expected.push_back({phase, done, total});
        expected.push_back({phase, total, total});
        std::vector<Report> seen;
        for (auto& r : run.reports)
            if (r.phase == phase) seen.push_back(r);
        EXPECT_EQ(seen, expected) << phase;
    }
    ASSERT_FALSE(run.reports.empty());
    EXPECT_EQ(run.reports.back().phase, "verifying");
    EXPECT_TRUE(readAll(loop.dev(), size_t(total)) == readAll(image)) << "the drive differs from the image";
    // The kernel sees the partition and the file system in it.
    EXPECT_TRUE(test::run("/usr/sbin/e2fsck", {"-n", "-f", "/dev/" + loop.name()}) ||
                test::run("/usr/sbin/blkid", {"-p", "-O", "1048576", loop.dev()}));
}

TEST(ImageWriting, ACancelOrAnImageTruncatedMidwayEndsInFailure) {
    TempDir dir{"velmora-flash"};
    std::string image = dir / "image", target = dir / "target";
    writeFile(image, pattern(256u << 20, 4));
    ASSERT_TRUE(makeSparseFile(target, 300ll << 20));
    LoopDisk loop(target);
    ASSERT_TRUE(loop.ok());
    HelperProcess helper({"--external-disk", loop.name()});

    // Cancelled from a second connection when the first progress arrives.
    std::atomic<bool> sent{false};
    auto cancelled = flash(helper, image, loop.name(), false, true, [&](const Report&) {
        if (!sent.exchange(true)) {
            EXPECT_EQ(*helper.call("cancelFlashWithReply:", Json::array()).reply, Json::array({true}));
        }
    });
    EXPECT_EQ(cancelled.reply, Json::array({false, "Flashing cancelled."}));
    for (auto& r : cancelled.reports) EXPECT_EQ(r.phase, "writing");

    // Shortened once the write has begun.
    std::atomic<bool> cut{false};
    auto truncated = flash(helper, image, loop.name(), false, true, [&](const Report&) {
        if (!cut.exchange(true)) {
            EXPECT_EQ(truncate(image.c_str(), 100 << 20), 0);
        }
    });
    ASSERT_TRUE(truncated.reply.is_array()) << truncated.reply.dump();
    EXPECT_EQ(truncated.reply[0], false);
    EXPECT_NE(truncated.reply[1].get<std::string>().find("The image file changed while it was being written"),
              std::string::npos)
        << truncated.reply.dump();

    // The cancel of the first run doesn't reach the next: it writes to the end.
    writeFile(image, pattern(20u << 20, 6));
    EXPECT_EQ(flash(helper, image, loop.name(), false, true).reply, Json::array({true, "Flashed successfully."}));
    EXPECT_TRUE(readAll(loop.dev(), 20u << 20) == readAll(image));
}

TEST(ImageWriting, AnAdministratorCantWriteToInternalDisksOrFromFilesTheyCantRead) {
    auto admin = ensureUser("velmora-admin", {"sudo"});
    ASSERT_TRUE(admin);
    TempDir dir{"velmora-flash"};
    chmod(dir.path().c_str(), 0755);
    std::string image = dir / "mine.img", target = dir / "target", link = dir / "shadow.img";
    writeFile(image, pattern(1u << 20, 7));
    ASSERT_EQ(chown(image.c_str(), *admin, *admin), 0);
    ASSERT_EQ(symlink("/etc/shadow", link.c_str()), 0);
    ASSERT_TRUE(makeSparseFile(target, 8ll << 20));
    writeAt(target, 0, pattern(4096, 8));
    LoopDisk loop(target), other(target);
    ASSERT_TRUE(loop.ok() && other.ok());
    HelperProcess helper({"--trust-client", VELMORA_IPC_CALL_EXE, "--external-disk", loop.name()});

    struct Case {
        std::string image, disk, reply;
    };
    std::vector<Case> cases = {
        {"/etc/shadow", loop.name(), "Couldn’t read the image file."},
        {link, loop.name(), "Couldn’t read the image file."},
        {dir.path(), loop.name(), "Couldn’t read the image file."},
        {image, other.name(), "Refused: /dev/" + other.name() + " is not an external disk."},
        {image, "../" + loop.name(), "Refused: /dev/../" + loop.name() + " is not an external disk."},
        {image, "-" + loop.name(), "Refused: /dev/-" + loop.name() + " is not an external disk."},
    };
    if (auto startup = blockdev::startupDisk())
        cases.push_back({image, *startup, "Refused: /dev/" + *startup + " is not an external disk."});
    for (auto& c : cases)
        EXPECT_EQ(helper.callAs(*admin, kFlash, Json::array({c.image, c.disk, false, false})),
                  Json::array({false, c.reply}))
            << c.image << " → " << c.disk;
    EXPECT_EQ(readAll(target, 4096), pattern(4096, 8)) << "a refused write changed the drive";
    // Someone who isn't an administrator is refused before anything is looked at.
    EXPECT_EQ(helper.callAs(nobodyUid(), kFlash, Json::array({image, loop.name(), false, false})),
              Json::array({false, "Only an administrator can write an image to a drive."}));
    // The administrator's own image is written.
    EXPECT_EQ(helper.callAs(*admin, kFlash, Json::array({image, loop.name(), false, true})),
              Json::array({true, "Flashed successfully."}));
}
