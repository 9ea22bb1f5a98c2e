// Cloning drives: block for block and file by file, on loop devices made here, through the real
// helper process where the client's view matters and in-process where a moment must be exact.
#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Velmora/DiskModel/CloneVolumes.h"
#include "tests/helper/HelperProcess.h"
#include "tests/helper/LoopDisk.h"
#include "us_orlent_Velmora_helper/CloneOps.h"
#include "us_orlent_Velmora_helper/RestoreToolRunner.h"

using namespace velmora;
using namespace velmora::test;
using ipc::Json;

namespace {

// One progress report as the helper sends it: phase name, work done and total. The defaulted
// equality lets the tests compare whole reports.
struct Progress {
    std::string phase;
    int64_t done, total;
    bool operator==(const Progress&) const = default;
};

// The reply of one call, together with every progress report that arrived during it, in arrival
// order.
struct Run {
    Json reply;
    std::vector<Progress> progress;
};

// Runs one clone request through a fresh connection and gathers its progress. The connection owns
// the one-way handler, so the report list and its mutex are shared pointers. The lock is taken by
// the handler and again when the list is copied out, so a report arriving late cannot race the
// copy.
Run clone(HelperProcess& helper, const std::string& op, const Json& args) {
    auto c = helper.connect();
    auto seen = std::make_shared<std::vector<Progress>>();
    auto lock = std::make_shared<std::mutex>();
    c->setOneWayHandler([seen, lock](const std::string& name, const Json& a) {
        std::lock_guard g(*lock);
        // Only progress messages are recorded. Their arguments are phase, bytes done and total, in
        // that order; any other one-way message is ignored.
        if (name == "flashDidProgress:bytesDone:total:")
            seen->push_back({a[0].get<std::string>(), a[1].get<int64_t>(), a[2].get<int64_t>()});
    });
    auto r = c->callSync(op, args, std::chrono::minutes(4));
    c->invalidate();
    std::lock_guard g(*lock);
    // A call that got no reply yields a null Json, so the caller's EXPECT_EQ fails on a mismatch
    // instead of crashing on a missing value.
    return {r.reply.value_or(Json()), *seen};
}

// The colon-separated parts name the arguments in order: source, target, trim, verify. The reply
// part is the answer, not an array entry.
const std::string kBlocks = "cloneDiskFromDisk:toDisk:trim:verify:reply:";
// Takes source, target and verify, with no trim flag, so its argument arrays are one entry
// shorter.
const std::string kContents = "cloneDiskContentsFromDisk:toDisk:verify:reply:";

// Without --external-disk, a loop disk counts as internal and is refused as a target, as the
// internal case in RefusesWhatItMustNotTouch shows.
std::vector<std::string> externalArgs(std::initializer_list<const LoopDisk*> disks) {
    std::vector<std::string> args{"--trust-client", VELMORA_IPC_CALL_EXE};
    for (auto* d : disks) args.insert(args.end(), {"--external-disk", d->name()});
    return args;
}

// An ext4 straight on a disk, filled.
std::string fillExt4(const LoopDisk& disk) {
    // Every failure returns an empty digest, so callers assert that the digest is non-empty.
    if (!makeFileSystem(disk.dev(), "ext4", "Source")) return {};
    Mounted m(disk.dev(), "ext4");
    if (!m.ok()) return {};
    populate(m.path());
    return treeDigest(m.path());
}

// The copy mounts and holds the same tree.
void expectCopyHolds(const std::string& device, const std::string& type, const std::string& digest) {
    Mounted copy(device, type, true);
    ASSERT_TRUE(copy.ok()) << device;
    EXPECT_EQ(treeDigest(copy.path()), digest);
}

} // namespace

TEST(BlockClone, CopiesADiskOntoALargerOneThatThenMountsWithTheSameFiles) {
    TempDir dir{"velmora-clone"};
    // The source is 64 MiB and the target 96 MiB, so the size check passes and the copy covers
    // only the source's length.
    LoopDisk source(dir / "source.img", 64 << 20), target(dir / "target.img", 96 << 20);
    ASSERT_TRUE(source.ok() && target.ok());
    const std::string digest = fillExt4(source);
    ASSERT_FALSE(digest.empty());
    // The target is in use: the clone must take it off line first.
    ASSERT_TRUE(makeFileSystem(target.dev(), "ext4", "Old"));
    Mounted old(target.dev(), "ext4");
    ASSERT_TRUE(old.ok());

    HelperProcess helper(externalArgs({&source, &target}));
    auto run = clone(helper, kBlocks, Json::array({source.name(), target.name(), true, true}));
    EXPECT_EQ(run.reply, Json::array({true, "Cloned successfully."}));
    EXPECT_FALSE(isMounted(target.name()));

    // One report per 8 MiB chunk and a closing one for each pass.
    const int64_t size = 64 << 20;
    std::vector<Progress> cloning, verifying;
    for (auto& p : run.progress) (p.phase == "cloning" ? cloning : verifying).push_back(p);
    // 64 MiB in 8 MiB chunks gives 8 chunk reports, plus the closing report: 9 in all.
    ASSERT_EQ(cloning.size(), 9u);
    EXPECT_EQ(cloning[0], (Progress{"cloning", 8 << 20, size}));
    EXPECT_EQ(cloning.back(), (Progress{"cloning", size, size}));
    ASSERT_FALSE(verifying.empty());
    EXPECT_EQ(verifying.back(), (Progress{"verifying", size, size}));

    expectCopyHolds(target.dev(), "ext4", digest);
}

TEST(BlockClone, RefusesWhatItMustNotTouch) {
    TempDir dir{"velmora-clone"};
    LoopDisk a(dir / "a.img", 32 << 20), b(dir / "b.img", 32 << 20), small(dir / "small.img", 16 << 20),
        internal(dir / "internal.img", 64 << 20);
    ASSERT_TRUE(a.ok() && b.ok() && small.ok() && internal.ok());
    // One GPT partition with default start and size, so that b.part(1) names a partition rather
    // than a whole disk.
    ASSERT_TRUE(b.partition("label: gpt\n,\n", 1));
    std::vector<std::string> args = externalArgs({&a, &b, &small});
    const std::string startup = startupDisk();
    // The startup disk is marked external on purpose, to show that the marking alone does not make
    // it a valid target.
    if (!startup.empty()) args.insert(args.end(), {"--external-disk", startup});
    HelperProcess helper(args);

    struct Case {
        std::string source, target, reply;
    };
    std::vector<Case> cases = {
        {a.name(), a.name(), "Source and destination are the same disk."},
        {b.part(1), a.name(), "Refused: /dev/" + b.part(1) + " isn’t a physical whole disk."},
        {"-rf", a.name(), "Refused: /dev/-rf isn’t a physical whole disk."},
        {"../" + a.name(), b.name(), "Refused: /dev/../" + a.name() + " isn’t a physical whole disk."},
        {a.name(), internal.name(), "Refused: /dev/" + internal.name() + " is not an external disk."},
        {a.name(), small.name(), "The destination is too small — it must be at least as large as the source."},
    };
    // The disk holding "/" is never a target, even when marked external.
    if (!startup.empty())
        cases.push_back({a.name(), startup, "Refused: /dev/" + startup + " is not an external disk."});
    for (const auto& op : {kBlocks, kContents})
        for (const auto& c : cases) {
            // Copying contents needs no destination as large as the source, so the too-small case
            // applies only to block cloning.
            if (op == kContents && c.reply.starts_with("The destination is too small")) continue;
            Json args = op == kBlocks ? Json::array({c.source, c.target, false, false})
                                      : Json::array({c.source, c.target, false});
            auto r = clone(helper, op, args);
            EXPECT_EQ(r.reply, Json::array({false, c.reply})) << op << " " << c.source << " → " << c.target;
        }

    // A disk without a file system that can be made again can only be copied block for block.
    EXPECT_EQ(clone(helper, kContents, Json::array({a.name(), b.name(), false})).reply,
              Json::array({false, "There are no ext4 or btrfs volumes on /dev/" + a.name() +
                                      ". A drive formatted any other way can only be copied block for block, and "
                                      "that needs a destination at least as large as the source."}));

    // A user who is not an administrator may clone nothing, not even between external disks.
    EXPECT_EQ(helper.callAs(nobodyUid(), kBlocks, Json::array({a.name(), b.name(), false, false})),
              Json::array({false, "Only an administrator can clone a drive."}));
    // Even with an internal source, the non-administrator gets the administrator message.
    // Authorization is therefore checked before the disks are.
    EXPECT_EQ(helper.callAs(nobodyUid(), kContents, Json::array({internal.name(), b.name(), false})),
              Json::array({false, "Only an administrator can copy a drive’s contents."}));
}

// The moments around the last chunk, met exactly through the progress reports.
TEST(BlockClone, ACancelOrAChangeAfterTheCopyIsSeen) {
    TempDir dir{"velmora-clone"};
    LoopDisk source(dir / "source.img", 20 << 20), target(dir / "target.img", 20 << 20);
    ASSERT_TRUE(source.ok() && target.ok());
    ASSERT_FALSE(fillExt4(source).empty());
    helper::HelperConfig config;
    config.externalDisks = {source.name(), target.name()};
    // 20 MiB is the full length. The first cloning report with done equal to it is the copy's last
    // report.
    const int64_t size = 20 << 20;

    // A cancel arriving with the copy's last report skips the comparison and fails the clone.
    bool cancelled = false;
    std::vector<std::string> phases;
    helper::FlashControl control;
    control.cancelled = [&] { return cancelled; };
    control.progress = [&](const std::string& phase, int64_t done, int64_t) {
        phases.push_back(phase);
        // The flag is raised on the copy's final report. The clone must consult it after the copy
        // and before verification, which the zero count of verifying reports confirms.
        if (phase == "cloning" && done == size) cancelled = true;
    };
    auto r = helper::cloneDisk(config, source.name(), target.name(), false, true, control);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Cloning cancelled.");
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "verifying"), 0);

    // A byte changed on the target before the comparison is found.
    control.cancelled = [] { return false; };
    control.progress = [&](const std::string& phase, int64_t done, int64_t) {
        if (phase != "cloning" || done != size) return;
        // Writes one byte at offset 12345 after the copy ends but before the comparison reads it
        // back. fsync pushes the byte to the device first.
        int fd = open(target.dev().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "X", 1, 12345), 1);
        fsync(fd);
        close(fd);
    };
    r = helper::cloneDisk(config, source.name(), target.name(), false, true, control);
    EXPECT_EQ(r.message, "Verification failed — the clone doesn’t match the source.");
}

TEST(BlockClone, ADiskThatChangedSinceTheCheckIsNotWritten) {
    TempDir dir{"velmora-clone"};
    LoopDisk source(dir / "source.img", 16 << 20), target(dir / "target.img", 16 << 20);
    ASSERT_TRUE(source.ok() && target.ok());
    // The identities are captured now, before the target changes, so that copyDevice can compare
    // them against the disk it finds when it opens the device.
    helper::ClonePair disks{source.name(), target.name(), helper::diskIdentity(source.name()),
                            helper::diskIdentity(target.name())};
    // The target grows under the same name after it was checked.
    ASSERT_EQ(truncate((dir / "target.img").c_str(), 32 << 20), 0);
    ASSERT_TRUE(run("/usr/sbin/losetup", {"--set-capacity", target.dev()}));
    auto r = helper::copyDevice(disks, 16 << 20, false, "cloning", {});
    EXPECT_EQ(r.message, "Couldn’t open " + target.dev() + " for writing (errno 19). Is the disk locked?");
}

TEST(BlockClone, ADiskInUseByAnotherDriveOperationIsRefused) {
    TempDir dir{"velmora-clone"};
    LoopDisk a(dir / "a.img", 16 << 20), b(dir / "b.img", 16 << 20);
    ASSERT_TRUE(a.ok() && b.ok());
    helper::HelperConfig config;
    config.externalDisks = {a.name(), b.name()};
    {
        // While this claim on b is held, any operation touching b is refused, including a claim
        // that also asks for a.
        helper::DiskClaim running({b.name()});
        ASSERT_TRUE(running.ok());
        EXPECT_FALSE(helper::DiskClaim({a.name(), b.name()}).ok());
        EXPECT_EQ(helper::cloneDisk(config, a.name(), b.name(), false, false, {}).message, helper::kDiskBusyText);
        EXPECT_EQ(helper::cloneDiskContents(config, a.name(), b.name(), false, {}).message, helper::kDiskBusyText);
    }
    // Once the scope ends and the claim is gone, the same block clone succeeds.
    EXPECT_TRUE(helper::cloneDisk(config, a.name(), b.name(), false, false, {}).ok);
}

TEST(ContentsClone, CopiesAnExt4PartitionAndLeavesOutSwap) {
    TempDir dir{"velmora-clone"};
    // 3 GiB exceeds the 2 GiB floor that cloneBytesNeeded gives even for an empty volume, so the
    // destination has room.
    LoopDisk source(dir / "source.img", 160 << 20), target(dir / "target.img", 3LL << 30);
    ASSERT_TRUE(source.ok() && target.ok());
    ASSERT_TRUE(source.partition("label: gpt\nsize=100MiB, name=Data\nname=Swap\n", 2));
    ASSERT_TRUE(makeFileSystem("/dev/" + source.part(1), "ext4", "Data"));
    ASSERT_TRUE(makeFileSystem("/dev/" + source.part(2), "swap", "SwapSpace"));
    std::string digest;
    {
        Mounted m("/dev/" + source.part(1), "ext4");
        ASSERT_TRUE(m.ok());
        populate(m.path());
        digest = treeDigest(m.path());
    }

    auto layout = cloneLayout(source.name());
    ASSERT_EQ(layout.volumes.size(), 1u);
    EXPECT_EQ(layout.volumes[0].name, "Data");
    // Not mounted: the whole partition counts, never less.
    EXPECT_EQ(layout.volumes[0].bytesInUse, 100 << 20);
    EXPECT_EQ(layout.droppedPartitions, std::vector<std::string>{"SwapSpace"});

    HelperProcess helper(externalArgs({&source, &target}));
    auto run = clone(helper, kContents, Json::array({source.name(), target.name(), true}));
    ASSERT_EQ(run.reply, Json::array({true, "Copied “Data” to the destination."}));
    ASSERT_FALSE(run.progress.empty());
    // The closing report is 10000 of 10000, a fixed scale rather than the partition's byte count.
    EXPECT_EQ(run.progress.back(), (Progress{"copying", 10000, 10000}));
    // Every mount the copy made is gone again.
    EXPECT_FALSE(isMounted(source.part(1)));
    // The contents clone makes its own partition 1 on the target, which is where the copy is
    // checked.
    EXPECT_FALSE(isMounted(target.part(1)));

    expectCopyHolds("/dev/" + target.part(1), "ext4", digest);
}

TEST(ContentsClone, CopiesABtrfsVolumeInUseFromASnapshot) {
    TempDir dir{"velmora-clone"};
    LoopDisk source(dir / "source.img", 256 << 20), target(dir / "target.img", 3LL << 30);
    ASSERT_TRUE(source.ok() && target.ok());
    ASSERT_TRUE(makeFileSystem(source.dev(), "btrfs", "Live"));
    Mounted live(source.dev(), "btrfs");
    ASSERT_TRUE(live.ok());
    populate(live.path());
    const std::string digest = treeDigest(live.path());

    HelperProcess helper(externalArgs({&source, &target}));
    auto run = clone(helper, kContents, Json::array({source.name(), target.name(), false}));
    // Copied from a snapshot, so no copied-live warning; the snapshot is gone afterwards.
    EXPECT_EQ(run.reply, Json::array({true, "Copied “Live” to the destination."}));
    // The live tree is unchanged after the copy, and the copy matches it.
    EXPECT_EQ(treeDigest(live.path()), digest);
    EXPECT_TRUE(isMounted(source.name())); // the user's own mount stays

    expectCopyHolds("/dev/" + target.part(1), "btrfs", digest);
}

TEST(ContentsClone, ACancelWhileTheLastVolumeFinishesIsHonoured) {
    TempDir dir{"velmora-clone"};
    LoopDisk source(dir / "source.img", 64 << 20), target(dir / "target.img", 3LL << 30);
    ASSERT_TRUE(source.ok() && target.ok());
    ASSERT_FALSE(fillExt4(source).empty());
    helper::HelperConfig config;
    config.externalDisks = {source.name(), target.name()};
    bool cancelled = false;
    helper::FlashControl control;
    control.cancelled = [&] { return cancelled; };
    // The copier's closing report: the copy of the only volume has ended well.
    control.progress = [&](const std::string&, int64_t done, int64_t total) { cancelled = done == total; };
    auto r = helper::cloneDiskContents(config, source.name(), target.name(), false, control);
    EXPECT_EQ(r.message, "Copying cancelled — the destination was erased and is incomplete.");
    // The cancelled run still leaves nothing mounted, on either the source or the target.
    EXPECT_FALSE(isMounted(source.name()));
    EXPECT_FALSE(isMounted(target.part(1)));
}

TEST(ContentsClone, ReadsTheCopiersProgressAndFailureLines) {
    struct Line {
        std::string text;
        std::optional<double> fraction;
    };
    // A percentage column gives the fraction. A line without a percent sign, like the one with a
    // bare 45, gives none.
    for (const auto& c : std::vector<Line>{
             {"     32,768   0%    0.00kB/s    0:00:00 (xfr#1, to-chk=5/7)", 0.0},
             {"  1,234,567  45%    1.23MB/s    0:00:03", 0.45},
             {"  9,999,999 100%   10.00MB/s    0:00:01 (xfr#9, to-chk=0/9)", 1.0},
             {"sending incremental file list", std::nullopt},
             {"  1,234  45", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(helper::parseProgressLine(c.text), c.fraction) << c.text;

    // Progress lines are skipped, including a trailing one ending in a carriage return, so the
    // error line before it is chosen.
    EXPECT_EQ(helper::lastMeaningfulLine("rsync: [sender] read errors mapping \"/x\": Input/output error (5)\n"
                                         "  1,000  50%  1.00MB/s  0:00:01\r\n"),
              "rsync: [sender] read errors mapping \"/x\": Input/output error (5)");
    // Lines that start with four capital letters and a tab are passed over while any other line
    // exists.
    EXPECT_EQ(helper::lastMeaningfulLine("PSTT\t1\t2\nSomething broke\nPINF\t5\t10\n"), "Something broke");
    // When only such a tagged line remains, it is returned with its leading spaces trimmed.
    EXPECT_EQ(helper::lastMeaningfulLine("  PSTT\t1\t2\n"), "PSTT\t1\t2");
    // A five-letter tag and a mixed-case tag both count as text. Only the final four-capital line
    // is passed over.
    EXPECT_EQ(helper::lastMeaningfulLine("ABCDE\tkept\nAbcd\tkept too\nPSTP\t1\t1"), "Abcd\tkept too");
}

TEST(ContentsClone, TheRoomNeededNeverFallsShort) {
    const int64_t GiB = 1LL << 30, max = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t used, needed;
    };
    // The expected values match the larger of used plus 2 GiB and used plus a twentieth. For
    // example, 30 GiB needs 32 GiB, and 100 GiB needs 105 GiB, which is 112742891520 bytes. Near
    // the int64 limit the result stops at the maximum rather than wrapping.
    for (const auto& c : std::vector<Case>{{0, 2 * GiB},
                                           {30 * GiB, 32 * GiB},
                                           {40 * GiB, 42 * GiB},
                                           {100 * GiB, 112742891520},
                                           {max - GiB, max},
                                           {max, max}})
        EXPECT_EQ(cloneBytesNeeded(c.used), c.needed) << c.used;
    EXPECT_EQ(saturatingAdd(max, max), max);
    EXPECT_EQ(saturatingAdd(3, 4), 7);
}
