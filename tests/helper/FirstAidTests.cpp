// First Aid through the real helper on an ext4 in a loop device: a clean check, a corruption made
// with debugfs found and repaired, a mounted volume repaired and put back, and the refusals.
#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/helper/HelperProcess.h"
#include "platform/FileOps.h"
#include "platform/MountTable.h"
#include "tests/helper/LoopDisk.h"

using namespace velmora;
using namespace velmora::test;
using ipc::Json;

namespace {

struct AidRun {
    Json reply;
    std::vector<std::string> steps;
    bool ok() const { return reply.is_array() && reply[0] == true; }
    std::string message() const { return reply.is_array() ? reply[1].get<std::string>() : reply.dump(); }
};

AidRun firstAid(HelperProcess& helper, const std::string& device, bool repair) {
    auto steps = std::make_shared<std::vector<std::string>>();
    auto lock = std::make_shared<std::mutex>();
    auto c = helper.connect([=](const std::string& op, const Json& a) {
        std::lock_guard g(*lock);
        if (op == "taskDidProgress:done:total:" && a[1] == 0 && a[2] == 0) steps->push_back(a[0].get<std::string>());
    });
    auto r = c->callSync("firstAid:repair:reply:", Json::array({device, repair}), std::chrono::minutes(2));
    c->invalidate();
    std::lock_guard g(*lock);
    return {r.reply.value_or(Json(r.error)), *steps};
}

} // namespace

TEST(FirstAid, VerifiesACleanExt4FindsADebugfsCorruptionAndRepairsIt) {
    TempDir dir{"velmora-firstaid"};
    std::string image = dir / "volume.img";
    makeDirs(dir / "content/folder");
    for (int i = 0; i < 4; ++i) writeFile(dir / ("content/folder/f" + std::to_string(i)), std::string(5000, 'a' + i));
    ASSERT_TRUE(makeSparseFile(image, 32 << 20));
    ASSERT_TRUE(run("/usr/sbin/mkfs.ext4", {"-q", "-F", "-d", dir / "content", image}));
    LoopDisk loop(image);
    ASSERT_TRUE(loop.ok());
    HelperProcess helper;

    auto clean = firstAid(helper, loop.name(), false);
    EXPECT_TRUE(clean.ok()) << clean.message();
    EXPECT_FALSE(clean.steps.empty());
    // Every step is one trimmed line of the checker's report.
    for (auto& s : clean.steps) {
        EXPECT_EQ(s.find('\n'), std::string::npos);
        EXPECT_NE(clean.message().find(s), std::string::npos) << s;
    }

    // A wrong link count on a file.
    ASSERT_TRUE(run("/usr/sbin/debugfs", {"-w", "-R", "sif /folder/f1 links_count 7", loop.dev()}));
    auto found = firstAid(helper, loop.name(), false);
    EXPECT_FALSE(found.ok()) << found.message();
    EXPECT_NE(found.message().find("count"), std::string::npos) << found.message();
    // Verifying changed nothing.
    EXPECT_FALSE(firstAid(helper, loop.name(), false).ok());

    auto repaired = firstAid(helper, loop.name(), true);
    EXPECT_TRUE(repaired.ok()) << repaired.message();
    auto after = firstAid(helper, loop.name(), false);
    EXPECT_TRUE(after.ok()) << after.message();
}

namespace {

// This device's mounts, as the mount table lists them.
std::vector<MountEntry> mountsOf(const LoopDisk& loop) {
    std::vector<MountEntry> out;
    for (auto& m : readMountTable())
        if (m.source == loop.dev()) out.push_back(m);
    return out;
}

bool hasOption(const std::string& options, const std::string& option) {
    return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

// An ext4 on a loop device with a folder of files and a wrong link count on one of them, and two
// places to mount it: the volume's own and one for a folder of it bound elsewhere (the longer path,
// so it comes off first).
class MountedVolume : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirs(volume);
        makeDirs(bound);
        makeDirs(dir / "content/folder");
        for (int i = 0; i < 4; ++i)
            writeFile(dir / ("content/folder/f" + std::to_string(i)), std::string(5000, 'a' + i));
        ASSERT_TRUE(loop.ok());
        ASSERT_TRUE(run("/usr/sbin/mkfs.ext4", {"-q", "-F", "-d", dir / "content", loop.dev()}));
        ASSERT_TRUE(run("/usr/sbin/debugfs", {"-w", "-R", "sif /folder/f1 links_count 7", loop.dev()}));
    }
    void TearDown() override {
        umount2(bound.c_str(), 0);
        umount2(volume.c_str(), 0);
    }
    TempDir dir{"velmora-firstaid"};
    std::string volume = dir / "mnt/volume", bound = dir / "mnt/elsewhere/bound-folder";
    LoopDisk loop{dir / "volume.img", 32 << 20};
};

} // namespace

TEST_F(MountedVolume, IsRepairedAndMountedBackWithItsOptions) {
    // Per-mount flags, file-system options, and a folder of it bound elsewhere read-only.
    ASSERT_EQ(mount(loop.dev().c_str(), volume.c_str(), "ext4", MS_NOSUID | MS_NODEV | MS_NOATIME,
                    "errors=remount-ro,commit=17"),
              0);
    ASSERT_EQ(mount((volume + "/folder").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, bound.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    const auto before = mountsOf(loop);
    ASSERT_EQ(before.size(), 2u);
    HelperProcess helper;

    auto repaired = firstAid(helper, loop.name(), true);
    EXPECT_TRUE(repaired.ok()) << repaired.message();
    EXPECT_NE(repaired.message().find("Mounted again at " + volume + "."), std::string::npos) << repaired.message();
    // Each step is in the stream: both mounts off (the deeper one first), the checker, both back.
    auto at = [&](const std::string& prefix) {
        auto it = std::find_if(repaired.steps.begin(), repaired.steps.end(),
                               [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
        return it == repaired.steps.end() ? -1 : int(it - repaired.steps.begin());
    };
    const std::string dev = loop.dev();
    int offBound = at("Unmounting " + dev + " from " + bound), offVolume = at("Unmounting " + dev + " from " + volume),
        pass = at("Pass 1"), backVolume = at("Mounting " + dev + " at " + volume + " again"),
        backBound = at("Mounting " + dev + " at " + bound + " again");
    EXPECT_TRUE(0 <= offBound && offBound < offVolume && offVolume < pass && pass < backVolume &&
                backVolume < backBound)
        << offBound << " " << offVolume << " " << pass << " " << backVolume << " " << backBound;

    // Back where they were, as they were.
    const auto after = mountsOf(loop);
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(after[i].mountPoint, before[i].mountPoint);
        EXPECT_EQ(after[i].root, before[i].root);
        EXPECT_EQ(after[i].options, before[i].options);
        EXPECT_EQ(after[i].superOptions, before[i].superOptions);
    }
    EXPECT_TRUE(hasOption(after[0].options, "nosuid") && hasOption(after[0].options, "noatime")) << after[0].options;
    EXPECT_TRUE(hasOption(after[0].superOptions, "commit=17")) << after[0].superOptions;
    EXPECT_EQ(after[1].root, "/folder");
    EXPECT_TRUE(after[1].readOnly());
    EXPECT_EQ(fileops::readFile(bound + "/f1"), std::string(5000, 'b'));

    TearDown();
    auto check = firstAid(helper, loop.name(), false);
    EXPECT_TRUE(check.ok()) << check.message();
}

TEST_F(MountedVolume, InUseIsNotRepairedAndStaysMounted) {
    ASSERT_EQ(mount(loop.dev().c_str(), volume.c_str(), "ext4", MS_NODEV, nullptr), 0);
    ASSERT_EQ(mount((volume + "/folder").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    const auto before = mountsOf(loop);
    // A process keeps a file open on the volume itself; the bound folder comes off first and must go back.
    int open = ::open((volume + "/folder/f2").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    HelperProcess helper;

    auto repair = firstAid(helper, loop.name(), true);
    EXPECT_EQ(repair.reply, Json::array({false, loop.dev() + " is in use at " + volume +
                                                    " (Device or resource busy), so it can’t be unmounted for the "
                                                    "repair. Quit anything using files on it, then try again."}));
    for (auto& s : repair.steps) EXPECT_EQ(s.find("Pass"), std::string::npos) << "the checker ran: " << s;
    const auto after = mountsOf(loop);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].mountPoint, before[i].mountPoint);
        EXPECT_EQ(after[i].options, before[i].options);
    }
    // Verifying a mounted volume runs the checker, without unmounting anything.
    auto verify = firstAid(helper, loop.name(), false);
    EXPECT_NE(verify.message().find("count"), std::string::npos) << verify.message();
    EXPECT_EQ(mountsOf(loop).size(), before.size());
    close(open);
    // Nothing was changed: the corruption is still there.
    TearDown();
    EXPECT_FALSE(firstAid(helper, loop.name(), false).ok());
}

TEST(FirstAid, RefusesUnknownNames) {
    TempDir dir{"velmora-firstaid"};
    LoopDisk loop(dir / "volume.img", 8 << 20);
    ASSERT_TRUE(loop.ok());
    HelperProcess helper;
    for (std::string name : {"/dev/" + loop.name(), "-" + loop.name(), "../" + loop.name(), std::string("nosuchdisk9"),
                             std::string(""), loop.name() + "/"})
        EXPECT_EQ(firstAid(helper, name, false).reply, Json::array({false, "Invalid disk identifier."})) << name;
}

TEST(FirstAid, OneRunPerDeviceAtATime) {
    TempDir dir{"velmora-firstaid"};
    LoopDisk loop(dir / "volume.img", 16 << 20), other(dir / "other.img", 16 << 20);
    ASSERT_TRUE(loop.ok() && other.ok());
    ASSERT_TRUE(run("/usr/sbin/mkfs.ext4", {"-q", "-F", loop.dev()}));
    ASSERT_TRUE(run("/usr/sbin/mkfs.ext4", {"-q", "-F", other.dev()}));
    // A checker that holds its device until the test lets it go (bounded).
    const std::string started = dir / "started", release = dir / "release", checker = dir / "e2fsck";
    writeFile(checker, "#!/bin/sh\n"
                       "for d in \"$@\"; do :; done\n"
                       "[ \"$d\" = " +
                           loop.dev() + " ] && touch " + started +
                           "\n"
                           "i=0; while [ \"$d\" = " +
                           loop.dev() + " ] && [ ! -e " + release +
                           " ] && [ $i -lt 600 ]; do\n"
                           "  sleep 0.1; i=$((i+1)); done\n"
                           "echo \"checked $d\"\n");
    chmod(checker.c_str(), 0755);
    HelperProcess helper({"--tool", "e2fsck=" + checker});

    AidRun first;
    std::thread running([&] { first = firstAid(helper, loop.name(), false); });
    for (int i = 0; i < 600 && !fileops::exists(started); ++i) usleep(20000);
    ASSERT_TRUE(fileops::exists(started));
    // The same device is refused, for a check as for a repair; another device runs.
    for (bool repair : {false, true})
        EXPECT_EQ(firstAid(helper, loop.name(), repair).reply,
                  Json::array({false, "First Aid is already running on " + loop.dev() + "."}));
    auto beside = firstAid(helper, other.name(), false);
    EXPECT_EQ(beside.reply, Json::array({true, "checked " + other.dev()}));
    writeFile(release, "");
    running.join();
    EXPECT_EQ(first.reply, Json::array({true, "checked " + loop.dev()}));
    // Once it has ended, the device is free again.
    EXPECT_EQ(firstAid(helper, loop.name(), false).reply, Json::array({true, "checked " + loop.dev()}));
}
