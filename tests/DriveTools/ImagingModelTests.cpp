// The disk imaging model: its clone decision and texts over fixture drives, and image writes run by
// the real helper (started by the real launcher) onto a loop device marked external.
#include <QCoreApplication>
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/DriveTools/ImagingModel.h"
#include "tests/App/AppFixture.h"
#include "tests/helper/LoopDisk.h"
#include "tests/support/HelperLauncher.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Only id, name and size vary; the other fields are the same for every test drive.
FlashDrive drive(std::string id, int64_t size, std::string name = "") {
    return {id, name.empty() ? id : name, size, true, "usb", false};
}

// The volumes share `inUse` by integer division, so three names with 150 GB in use get 50 GB each;
// `needed` is set apart from the volume sizes, so a case can pick it freely.
ImagingPlan planOf(std::vector<std::string> names, int64_t needed, int64_t inUse = 40'000'000'000) {
    ImagingPlan p;
    for (auto& n : names) p.volumes.push_back({n, inUse / int64_t(names.size()), false, false});
    p.bytesInUse = inUse;
    p.bytesNeeded = needed;
    return p;
}

// A model in clone mode with `source` and `target` chosen and, when given, a plan for the source.
void cloneBetween(ImagingModel& m, FlashDrive source, FlashDrive target,
                  std::optional<std::pair<std::string, ImagingPlan>> plan) {
    m.setMode(ImagingModel::Mode::clone);
    // The target list holds only `target` while the source list holds both drives; a plan given as
    // nullopt leaves the model without one, as the "no plan yet" case needs.
    m.applyDrives({target}, {source, target}, true);
    m.setSelectedSource(source.id);
    m.setPlan(plan);
    m.setSelectedTarget(target.id);
}

// A few passes of the event loop to deliver signals still queued after a run.
void pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The real helper started by the real launcher, registered and approved, with these loop devices
// counted as external.
struct ReadyHelper {
    // Members are built in declaration order, disks, launcher, helper, so the launcher exists
    // before the helper reads its service manager, socket and requirement.
    explicit ReadyHelper(const std::vector<std::string>& externalDisks)
        : disks(externalDisks), launcher(VELMORA_LAUNCHER_EXE, VELMORA_HELPER_EXE, arguments(externalDisks)),
          helper({launcher.serviceManager(), launcher.helperSocket, launcher.serverRequirement(), {}}) {
        helper.registerHelper();
        // A failed approval is kept for ready() instead of asserting here, so each test checks it
        // with ASSERT_TRUE.
        approved = launcher.approve();
        helper.refreshStatus();
    }
    bool ready() const { return approved && helper.isHelperReady(); }
    // The model runs through this helper and lists drives as the app does, told (as the helper is)
    // that these loop devices are external.
    void attach(ImagingModel& m, AuditLog& log) {
        m.attach(&log, &helper);
        // The listers get the same external disks the helper was started with.
        DriveProbeRoots roots;
        roots.externalDisks = disks;
        m.setDriveListers([roots] { return listExternalDrives(roots); }, [roots] { return listPhysicalDrives(roots); });
    }
    // Each disk becomes "--external-disk" followed by its name.
    static std::vector<std::string> arguments(const std::vector<std::string>& disks) {
        std::vector<std::string> out;
        for (auto& d : disks) out.insert(out.end(), {"--external-disk", d});
        return out;
    }
    std::vector<std::string> disks;
    HelperLauncher launcher;
    HelperManager helper;
    bool approved = false;
};

// Starts a run and cancels it at its first progress: it ends failed with the helper's own sentence,
// logged, and the page is usable again.
void cancelAtTheFirstProgress(ImagingModel& m, const AuditLog& log, const std::string& sentence) {
    // `asked` limits the handler to one cancel, sent at the first working phase with done above
    // zero.
    bool asked = false;
    auto c = QObject::connect(&m, &ImagingModel::phaseChanged, [&] {
        if (!asked && m.phase().kind == ImagingModel::Phase::working && m.phase().done > 0) {
            asked = true;
            m.cancel();
        }
    });
    // startRunNow is awaited to the end of the run, so the cancel happens inside this call, from
    // the phaseChanged handler.
    QCoro::waitFor(m.startRunNow());
    pump();
    // The connection has no context object and its lambda holds references to locals, so it is
    // dropped before they go out of scope.
    QObject::disconnect(c);
    EXPECT_TRUE(asked);
    // A Phase is kind, stage, done, total and message; the failed run carries only the message.
    EXPECT_EQ(m.phase(), (ImagingModel::Phase{ImagingModel::Phase::failed, {}, 0, 0, sentence}));
    // entries()[0] is the latest entry; the earlier successful run sits behind it.
    EXPECT_EQ(log.entries()[0].outcome, "Failed: " + sentence);
    EXPECT_TRUE(m.canStart()) << "the page is usable again";
}

} // namespace

TEST(ImagingRules, TheCloneDecisionFollowsSizesAndThePlan) {
    // Sizes are decimal bytes and the reasons print GB of 10^9: 500 000 000 000 − 300 000 000 000
    // gives "200 GB short".
    const int64_t source = 500'000'000'000;
    struct Case {
        const char* what;
        int64_t target;
        std::optional<std::pair<std::string, ImagingPlan>> plan;
        QString kind;
        bool canStart;
        std::string reasonStart;
    };
    // A target at least as large as the source gets "raw"; a smaller one stays "checking" until a
    // plan for this very source exists, a plan for "other" not counting; then "contents" when
    // bytesNeeded is at most the target size (300e9 against 300e9) and "blocked" one byte over; an
    // empty plan has no volumes and is blocked as well.
    std::vector<Case> cases = {
        {"as large", source, std::nullopt, "raw", true, ""},
        {"one byte smaller, no plan yet", source - 1, std::nullopt, "checking", false, ""},
        {"a plan of another disk", source - 1, std::make_pair("other", planOf({"Data"}, 1)), "checking", false, ""},
        {"plan fits exactly", 300'000'000'000, std::make_pair("src", planOf({"Data"}, 300'000'000'000)), "contents",
         true, ""},
        {"plan one byte too big", 300'000'000'000, std::make_pair("src", planOf({"Data"}, 300'000'000'001)), "blocked",
         false,
         "A block-for-block copy needs every sector of the source, and this destination is 200 GB short. Copying the "
         "contents instead would need about 300 GB, and this destination holds 300 GB."},
        {"no volumes", 300'000'000'000, std::make_pair("src", ImagingPlan{}), "blocked", false,
         "A block-for-block copy needs every sector of the source, and this destination is 200 GB short. There are no "
         "APFS volumes here to copy instead — a drive formatted any other way can only be cloned onto a destination at "
         "least as large as the source."},
    };
    for (auto& c : cases) {
        ImagingModel m;
        // The planner answers nullopt for any drive, so only the plan given to cloneBetween can
        // count.
        m.setPlanner([](const std::string&) { return std::nullopt; });
        cloneBetween(m, drive("src", source, "Source"), drive("dst", c.target, "Dest"), c.plan);
        EXPECT_EQ(m.strategyKind(), c.kind) << c.what;
        EXPECT_EQ(m.canStart(), c.canStart) << c.what;
        EXPECT_EQ(m.strategyReason().toStdString(), c.reasonStart) << c.what;
    }
    // The same drive on both sides: no decision, no start.
    ImagingModel same;
    cloneBetween(same, drive("src", source), drive("src", source), std::nullopt);
    EXPECT_EQ(same.strategyKind(), "none");
    EXPECT_FALSE(same.canStart());
}

TEST(ImagingRules, DestinationsAreChosenOnlyWhenThereIsOneAndSourcesNever) {
    ImagingModel m;
    int physicalReads = 0;
    // The physical lister counts its calls, showing when sources are read.
    m.setDriveListers([] { return std::vector<FlashDrive>{drive("sdb", 8)}; },
                      [&] {
                          ++physicalReads;
                          return std::vector<FlashDrive>{drive("nvme0n1", 9)};
                      });
    QCoro::waitFor(m.refreshNow());
    // One external drive, so it is chosen without a click.
    EXPECT_EQ(m.selectedTarget(), "sdb");
    EXPECT_EQ(physicalReads, 0) << "restore mode reads no sources";
    // A choice survives while its drive is still listed; when it leaves and two remain, none is
    // chosen; a single remaining drive is chosen again.
    m.applyDrives({drive("sdb", 8), drive("sdc", 8)}, {}, false);
    EXPECT_EQ(m.selectedTarget(), "sdb");
    m.applyDrives({drive("sdc", 8), drive("sdd", 8)}, {}, false);
    EXPECT_EQ(m.selectedTarget(), std::nullopt) << "the chosen one left; two remain";
    m.applyDrives({drive("sdd", 8)}, {}, false);
    EXPECT_EQ(m.selectedTarget(), "sdd");

    m.setMode(ImagingModel::Mode::clone);
    QCoro::waitFor(m.refreshNow());
    // The first refresh in clone mode is the first call of the physical lister.
    EXPECT_EQ(physicalReads, 1);
    EXPECT_EQ(m.sources().size(), 1u);
    EXPECT_EQ(m.selectedSource(), std::nullopt) << "a source is never chosen by itself";
    // Choosing the mode again (even the same one) clears an outcome.
    m.setPhase({ImagingModel::Phase::failed, {}, 0, 0, "x"});
    m.setMode(ImagingModel::Mode::clone);
    EXPECT_EQ(m.phase().kind, ImagingModel::Phase::idle);
}

TEST(ImagingRules, ConfirmationAndNoticeTexts) {
    ImagingModel m;
    // Before any drive is listed the title names none and the message is empty; with one drive
    // both use its name and its size in decimal GB, 64 000 000 000 giving "64 GB".
    EXPECT_EQ(m.eraseTitle(), "Erase drive?");
    EXPECT_EQ(m.eraseMessage(), "");
    m.applyDrives({drive("sdb", 64'000'000'000, "USB")}, {}, false);
    EXPECT_EQ(m.eraseTitle(), "Erase \u201CUSB\u201D?");
    EXPECT_EQ(m.eraseMessage(),
              "Everything on USB (64 GB) will be erased and replaced with the image. This can’t be undone.");

    ImagingModel c;
    // Source 500 GB, destination 256 GB, 200 GB needed and 150 GB in use: 200 fits in 256, so
    // "contents", and the notice reports 500 − 256 = 244 GB short.
    auto plan = planOf({"System", "Data", "Home"}, 200'000'000'000, 150'000'000'000);
    cloneBetween(c, drive("src", 500'000'000'000, "Main"), drive("dst", 256'000'000'000, "Small"),
                 std::make_pair("src", plan));
    ASSERT_EQ(c.strategyKind(), "contents");
    EXPECT_EQ(c.eraseMessage(),
              "Everything on Small (256 GB) will be erased and replaced with Main. This can’t be undone. Small is "
              "smaller than Main, so its contents are copied rather than its blocks — the files come across, the free "
              "space and anything outside an APFS volume don’t.");
    auto lines = c.contentsNoticeLines();
    ASSERT_EQ(lines.size(), 4u);
    // The plan's volumes are counted and listed in plan order.
    EXPECT_EQ(lines[1], "3 volumes will be copied to the erased destination: System, Data, Home.");
    EXPECT_NE(lines[0].find("244 GB short"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("150 GB in use."), std::string::npos) << lines[0];

    // Each stage key has a short label and a longer title; a key not listed falls back to the
    // flashing pair, as "anything" shows.
    for (auto [key, label, title] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"verifying", "Verifying", "Verifying"},
             {"checking", "Checking the copy", "Checking the copy"},
             {"cloning", "Cloning", "Cloning drive"},
             {"copying", "Copying", "Copying contents"},
             {"writing", "Flashing", "Writing image"},
             {"anything", "Flashing", "Writing image"}}) {
        EXPECT_EQ(ImagingModel::stageLabel(key), label);
        EXPECT_EQ(ImagingModel::stageTitle(key), title);
    }
}

TEST(ImagingRules, AHelperThatIsntReadyFailsTheRunAndLogsIt) {
    AppHome world;
    TempDir dir{"velmora-imaging"};
    writeFile(dir / "image.iso", std::string(5000, 'i'));
    AuditLog log;
    // The helper is never registered or approved here, so the run fails before any write.
    HelperLauncher launcher(VELMORA_LAUNCHER_EXE, VELMORA_HELPER_EXE);
    HelperManager helper({launcher.serviceManager(), launcher.helperSocket, launcher.serverRequirement(), {}});
    ImagingModel m;
    m.attach(&log, &helper);
    m.applyDrives({drive("sdz", 8'000'000, "USB")}, {}, false);
    m.takeImage(dir / "image.iso");
    QCoro::waitFor(m.startRunNow());
    // A failed run is logged too: the path joins the image file name and the drive name with an
    // arrow, and the size is the image's 5000 bytes.
    EXPECT_EQ(m.phase(), (ImagingModel::Phase{ImagingModel::Phase::failed, {}, 0, 0, "The helper isn’t set up yet."}));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].path, "image.iso \u2192 USB");
    EXPECT_EQ(log.entries()[0].size, 5000);
    EXPECT_EQ(log.entries()[0].feature, "Disk Imaging");
    EXPECT_EQ(log.entries()[0].outcome, "Failed: The helper isn’t set up yet.");
}

TEST(ImagingThroughHelper, WritesAnImageShowsProgressAndACancelEndsInAClearFailure) {
    AppHome world;
    TempDir dir{"velmora-imaging"};
    std::string target = dir / "stick";
    ASSERT_TRUE(makeSparseFile(target, 300ll << 20));
    LoopDisk loop(target);
    ASSERT_TRUE(loop.ok());
    ReadyHelper ready({loop.name()});
    ASSERT_TRUE(ready.ready());
    HelperManager& helper = ready.helper;

    AuditLog log;
    ImagingModel m;
    ready.attach(m, log);
    QCoro::waitFor(m.refreshNow());
    ASSERT_EQ(m.selectedTarget(), loop.name()) << "the only external drive is chosen";

    std::string image = dir / "image.img";
    writeFile(image, std::string(24u << 20, 'v'));
    m.takeImage(image);
    std::vector<ImagingModel::Phase> seen;
    QObject::connect(&m, &ImagingModel::phaseChanged, [&] { seen.push_back(m.phase()); });
    QCoro::waitFor(m.startRunNow());
    EXPECT_EQ(m.phase(), (ImagingModel::Phase{ImagingModel::Phase::succeeded, {}, 0, 0, "Flashed successfully."}));
    ASSERT_FALSE(seen.empty());
    // The first phase is writing with nothing done and the image size as total; at least one
    // verifying phase has done equal to total.
    EXPECT_EQ(seen.front(), (ImagingModel::Phase{ImagingModel::Phase::working, "writing", 0, 24 << 20, {}}));
    EXPECT_TRUE(std::count(seen.begin(), seen.end(),
                           ImagingModel::Phase{ImagingModel::Phase::working, "verifying", 24 << 20, 24 << 20, {}}));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].outcome, "Flashed");
    EXPECT_EQ(log.entries()[0].size, 24 << 20);
    EXPECT_EQ(log.entries()[0].feature, "Disk Imaging");

    // Cancelled at the first progress: the run ends failed with the helper's own sentence.
    writeFile(image, std::string(256u << 20, 'w'));
    m.takeImage(image);
    cancelAtTheFirstProgress(m, log, "Flashing cancelled.");
    // Stops the helper before ReadyHelper goes out of scope.
    QCoro::waitFor(helper.shutdownHelper(6));
}

TEST(ImagingThroughHelper, ClonesADriveBlockForBlockAndACancelEndsInAClearFailure) {
    AppHome world;
    TempDir dir{"velmora-imaging"};
    // Large enough that a cancel at the first progress lands mid-copy.
    LoopDisk source(dir / "source.img", 128 << 20), target(dir / "target.img", 160 << 20);
    ASSERT_TRUE(source.ok() && target.ok());
    // 128 MiB of random data, so the comparison below cannot pass by both devices reading zeros.
    ASSERT_TRUE(run("/usr/bin/dd",
                    {"if=/dev/urandom", "of=" + source.dev(), "bs=1M", "count=128", "oflag=direct", "status=none"}));
    ReadyHelper ready({source.name(), target.name()});
    ASSERT_TRUE(ready.ready());
    HelperManager& helper = ready.helper;

    AuditLog log;
    ImagingModel m;
    ready.attach(m, log);
    m.setMode(ImagingModel::Mode::clone);
    QCoro::waitFor(m.refreshNow());
    m.setSelectedSource(source.name());
    m.setSelectedTarget(target.name());
    ASSERT_EQ(m.strategyKind(), "raw");
    ASSERT_TRUE(m.canStart());

    std::vector<ImagingModel::Phase> seen;
    QObject::connect(&m, &ImagingModel::phaseChanged, [&] { seen.push_back(m.phase()); });
    QCoro::waitFor(m.startRunNow());
    ASSERT_EQ(m.phase().kind, ImagingModel::Phase::succeeded) << m.phase().message;
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto& p) { return p.stage == "cloning" && p.done > 0; }));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto& p) { return p.stage == "verifying"; }));
    {
        // The target starts with the source's bytes, chunk by chunk.
        int a = ::open(source.dev().c_str(), O_RDONLY | O_CLOEXEC),
            b = ::open(target.dev().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(a >= 0 && b >= 0);
        // The buffers start different, and a chunk counts only when both full 1 MiB reads succeed
        // and match; && stops at the first failure.
        std::string x(1 << 20, '\0'), y(1 << 20, '\1');
        int same = 0;
        // 128 steps of 1 MiB cover the source; the target's extra 32 MiB are not compared.
        for (off_t at = 0; at < (128 << 20); at += x.size())
            same += pread(a, x.data(), x.size(), at) == ssize_t(x.size()) &&
                    pread(b, y.data(), y.size(), at) == ssize_t(y.size()) && x == y;
        close(a);
        close(b);
        EXPECT_EQ(same, 128) << "MiB alike";
    }
    ASSERT_EQ(log.entries().size(), 1u);
    // Clone runs log under "Disk Cloning" with "Cloned", where image writes log "Disk Imaging" and
    // "Flashed".
    EXPECT_EQ(log.entries()[0].feature, "Disk Cloning");
    EXPECT_EQ(log.entries()[0].outcome, "Cloned");

    // Cancelled at the first progress: the run ends failed with the helper's own sentence.
    cancelAtTheFirstProgress(m, log, "Cloning cancelled.");
    QCoro::waitFor(helper.shutdownHelper(6));
}
