// The clone controller against the real helper (started by the real launcher) on loop devices:
// the way chosen for each pair of drives, the progress and the outcome the screen shows.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include "Velmora/DriveTools/CloneController.h"
#include "tests/helper/LoopDisk.h"
#include "tests/support/HelperLauncher.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The test program's application comes from its GUI environment (tests/Shell/GuiEnvironment).
QCoreApplication& app() { return *QCoreApplication::instance(); }

void waitUntil(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 240000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::string ext4Partition(LoopDisk& disk) {
    if (!disk.partition("label: gpt\nsize=100MiB, name=Data\n", 1)) return {};
    if (!makeFileSystem("/dev/" + disk.part(1), "ext4", "Data")) return {};
    Mounted m("/dev/" + disk.part(1), "ext4");
    if (!m.ok()) return {};
    populate(m.path());
    return treeDigest(m.path());
}

} // namespace

TEST(CloneController, ChoosesTheWayEachTargetAllowsAndCopies) {
    app();
    TempDir dir{"velmora-clonectl"};
    // A large, mostly empty source; a target as large, a smaller one the data fits, one too small.
    LoopDisk source(dir / "source.img", 4LL << 30), same(dir / "same.img", 4LL << 30),
        fits(dir / "fits.img", 3LL << 30), tiny(dir / "tiny.img", 1LL << 30);
    ASSERT_TRUE(source.ok() && same.ok() && fits.ok() && tiny.ok());
    const std::string digest = ext4Partition(source);
    ASSERT_FALSE(digest.empty());

    std::vector<std::string> args;
    for (auto* d : {&source, &same, &fits, &tiny}) args.insert(args.end(), {"--external-disk", d->name()});
    HelperLauncher launcher(VELMORA_LAUNCHER_EXE, VELMORA_HELPER_EXE, args);
    HelperManager helper({launcher.serviceManager(), launcher.helperSocket, launcher.serverRequirement(), {}});
    helper.registerHelper();
    ASSERT_TRUE(launcher.approve());
    helper.refreshStatus();
    ASSERT_TRUE(helper.isHelperReady());
    CloneController clone(&helper);

    QCoro::waitFor(clone.choose(source.name(), tiny.name()));
    EXPECT_EQ(clone.mode(), "refused");
    EXPECT_TRUE(clone.refusal().contains("to land safely, and this destination holds 1.07 GB."))
        << clone.refusal().toStdString();
    EXPECT_EQ(clone.planVolumes(), QStringList{"Data"});
    clone.start(false, false); // refused: nothing starts
    EXPECT_FALSE(clone.isRunning());

    QCoro::waitFor(clone.choose(source.name(), fits.name()));
    ASSERT_EQ(clone.mode(), "contents");
    EXPECT_EQ(clone.plan().bytesNeeded, cloneBytesNeeded(100 << 20)); // unmounted: the whole partition
    clone.start(false, true);
    EXPECT_TRUE(clone.isRunning());
    waitUntil([&] { return clone.hasResult(); });
    ASSERT_TRUE(clone.succeeded()) << clone.message().toStdString();
    EXPECT_EQ(clone.message(), "Copied “Data” to the destination.");
    EXPECT_EQ(clone.fraction(), 1.0);
    {
        Mounted copy("/dev/" + fits.part(1), "ext4", true);
        ASSERT_TRUE(copy.ok());
        EXPECT_EQ(treeDigest(copy.path()), digest);
    }

    QCoro::waitFor(clone.choose(source.name(), same.name()));
    ASSERT_EQ(clone.mode(), "blocks");
    EXPECT_TRUE(clone.planVolumes().isEmpty());
    // Cancelled as soon as the first chunk is reported: the copy ends failed, not half done quietly.
    QObject::connect(&clone, &CloneController::progressChanged, &clone, [&] {
        if (clone.phase() == "cloning") clone.cancel();
    });
    clone.start(true, true);
    waitUntil([&] { return clone.hasResult(); });
    EXPECT_FALSE(clone.succeeded());
    EXPECT_EQ(clone.message(), "Cloning cancelled.");
    EXPECT_FALSE(clone.isCancelling());
}
