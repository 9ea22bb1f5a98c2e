/*
 * Drives AppInventory through a fake Mac folder tree, a faked mdfind, and scanners and clocks that
 * each test supplies. The tests cover sorting and classifying records, folding refreshes made
 * during a scan into one more scan, forgetting bundles that vanish, delaying and collapsing
 * rescans, rescanning on activation, and watching folders. Each clock is installed through
 * Clock::setShared for the life of its holder and cleared in the holder's destructor. PacedScanner
 * counts runs and can block a scan until released, so a test can see the inventory mid-scan.
 * spinUntil pumps the event loop because results come back there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include "Velmora/Inventory/AppInventory.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// argc and argv are static because QCoreApplication requires them to stay valid while it lives.
// Only one instance is made per process.
void ensureApp() {
    static int argc = 1;
    static char name[] = "inventory-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs the event loop until `done` holds (bounded, so a fault fails instead of hanging).
bool spinUntil(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 15000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The identifier is always "x". Entitlements are set only when groups are given, listed under the
// application-groups key.
Signing signedBy(const std::string& cn, const std::string& team = "A1B2C3D4E5", std::vector<std::string> groups = {}) {
    Signing s;
    s.identifier = "x";
    s.teamIdentifier = team;
    s.commonName = cn;
    if (!groups.empty()) {
        plist::Array a;
        for (auto& g : groups) a.push_back(g);
        s.entitlements = plist::Dictionary{{"com.apple.security.application-groups", a}};
    }
    return s;
}

class ManualTime {
public:
    // Installs a ManualClock as the shared clock for this object's lifetime.
    ManualTime() : clock(std::make_shared<ManualClock>()) { Clock::setShared(clock); }
    ~ManualTime() { Clock::setShared(nullptr); }
    std::shared_ptr<ManualClock> clock;
};

// A clock whose sleeps end only when the test moves it past their end (or they are cancelled).
class SteppedClock final : public Clock {
public:
    Date now() const override {
        std::lock_guard lock(m_);
        return now_;
    }
    std::chrono::nanoseconds uptime() const override {
        std::lock_guard lock(m_);
        return uptime_;
    }
    // Registers the token, then rechecks every 5 ms, or at once after advance notifies, until
    // uptime reaches the end or the token is cancelled. The result is true only for an uncancelled
    // sleep. For example, a 1.2 s sleep needs advances adding up to 1.2 s.
    bool sleepFor(std::chrono::nanoseconds d, const CancellationToken& cancel) override {
        std::unique_lock lock(m_);
        auto end = uptime_ + d;
        sleeping_.push_back(cancel);
        auto self = std::prev(sleeping_.end());
        // The token has no callback, so a cancelled sleep is noticed on the next look.
        while (uptime_ < end && !cancel.isCancelled()) cv_.wait_for(lock, std::chrono::milliseconds(5));
        sleeping_.erase(self);
        return !cancel.isCancelled();
    }
    // Moves wall time, in seconds, and uptime together, then wakes sleepers so they recheck at
    // once.
    void advance(std::chrono::nanoseconds d) {
        {
            std::lock_guard lock(m_);
            now_.sinceReference += std::chrono::duration<double>(d).count();
            uptime_ += d;
        }
        cv_.notify_all();
    }
    // Sleeps under way that have not been cancelled.
    int sleepers() const {
        // Tests poll this count to know that a delayed rescan is waiting on the clock.
        std::lock_guard lock(m_);
        return int(std::count_if(sleeping_.begin(), sleeping_.end(), [](auto& t) { return !t.isCancelled(); }));
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    Date now_{700000000.0};
    std::chrono::nanoseconds uptime_{std::chrono::hours(1)};
    // A list keeps each sleeper's iterator valid while other sleepers add and remove entries.
    std::list<CancellationToken> sleeping_;
};

class SteppedTime {
public:
    SteppedTime() : clock(std::make_shared<SteppedClock>()) { Clock::setShared(clock); }
    ~SteppedTime() { Clock::setShared(nullptr); }
    std::shared_ptr<SteppedClock> clock;
};

// A scanner that counts its runs and can be held until released.
struct PacedScanner {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    std::atomic<int> runs{0};
    std::vector<InstalledApp> result;
    // The callable captures this, so the scanner must outlive every inventory that uses it; the
    // tests declare it first. Each call counts a run under the lock, blocks while held, and
    // returns a copy of result.
    AppInventory::Scanner fn() {
        return [this] {
            std::unique_lock lock(m);
            ++runs;
            cv.wait(lock, [&] { return !held; });
            return result;
        };
    }
    void hold() {
        std::lock_guard lock(m);
        held = true;
    }
    // The flag is cleared under the lock and the waiters are notified after it is released.
    void release() {
        {
            std::lock_guard lock(m);
            held = false;
        }
        cv.notify_all();
    }
};

} // namespace

// Walk and Spotlight results are merged here. 8 records are expected: calculator, two Editors,
// Store Thing, Sys, Tool, Velmora and zeta tool. Inner.app, Hidden.app, NotABundle.app and
// Tools.APP are left out.
TEST(AppInventory, ScansFoldersAndSpotlightAndPublishesSortedRecords) {
    ensureApp();
    MacFixture fx;
    auto devID = signedBy("Developer ID Application: Example Corp (A1B2C3D4E5)", "A1B2C3D4E5",
                          {"A1B2C3D4E5.Shared", "group.com.example.Editor"});
    fx.makeApp(fx.sys("/Applications/Editor.app"),
               {.bundleID = "com.example.Editor", .bundleName = "Editor", .signing = devID});
    fx.makeApp(fx.sys("/Applications/Utilities/zeta tool.app"), {.bundleID = "com.zeta.tool"});
    fx.makeApp(fx.sys("/Applications/Store.app"), {.bundleID = "com.store.app",
                                                   .displayName = "Store Thing",
                                                   .appStoreReceipt = true,
                                                   .infoFormat = plist::Format::binary});
    fx.makeApp(fx.sys("/Applications/Velmora.app"), {.bundleID = "us.orlent.Velmora", .bundleName = "Velmora"});
    fx.makeApp(fx.sys("/Applications/Tools.APP"), {.bundleID = "com.caps.tools"});
    // Bundles are listed, never entered; hidden folders are skipped.
    fx.makeApp(fx.sys("/Applications/Editor.app/Contents/Helpers/Inner.app"), {.bundleID = "com.example.inner"});
    fx.makeApp(fx.sys("/Applications/.hidden/Hidden.app"), {.bundleID = "com.hidden"});
    fx.makeApp(fx.sys("/System/Applications/Calculator.app"),
               {.bundleID = "com.apple.calculator", .bundleName = "calculator"});
    fx.makeApp(fx.home() + "/Applications/Editor Copy.app", {.bundleID = "com.example.Editor", .bundleName = "Editor"});
    writeFile(fx.sys("/Applications/NotABundle.app"), "file");

    fx.makeApp(fx.sys("/Volumes/Disk/Apps/Tool.app"),
               {.bundleID = "com.vol.tool", .signing = signedBy("Apple Development: Jo (Q)")});
    fx.makeApp(fx.sys("/System/Extra/Sys.app"), {.bundleID = "com.apple.sys"});
    std::vector<std::string> lines = {
        fx.sys("/Applications/Editor.app"), // also found by the walk: the walk wins
        fx.sys("/Volumes/Disk/Apps/Tool.app"),
        fx.sys("/System/Extra/Sys.app"), // system by location
        fx.sys("/Applications/Editor.app/Contents/Helpers/Inner.app"),
        fx.home() + "/Library/Application Support/X/X.app",
        fx.home() + "/.Trash/Old.app",
        fx.home() + "/dev/app/build/Foo.app",
        "/private/var/folders/x/Y.app",
        fx.sys("/Applications/Tools.APP"),
        fx.sys("/Volumes/Disk/Apps/Missing.app"), // does not open as a bundle
    };
    std::string out;
    // Lines are separated by blank lines, so empty lines must be skipped.
    for (auto& l : lines) out += l + "\n\n";
    writeFile(fx.scratch("mdfind.out"), out);
    // The fake exits 9 unless given exactly the application-bundle query. It prints the prepared
    // list and writes noise to stderr, which must not become a path.
    fx.fakeTool("mdfind", "[ \"$1\" = \"kMDItemContentTypeTree == 'com.apple.application-bundle'\" ] || exit 9\ncat '" +
                              fx.scratch("mdfind.out") + "'\necho noise >&2");

    AppInventory inv;
    QSignalSpy appsSpy(&inv, &AppInventory::appsChanged);
    QCoro::waitFor(inv.refresh());
    EXPECT_FALSE(inv.isLoading());
    EXPECT_EQ(appsSpy.count(), 1);

    std::vector<std::string> names, paths;
    for (auto& a : inv.apps()) {
        names.push_back(a.name);
        paths.push_back(a.id);
    }
    // By name, ignoring case; the two Editor copies are both listed.
    ASSERT_EQ(inv.apps().size(), 8u) << ::testing::PrintToString(paths);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 3),
              (std::vector<std::string>{"Editor", "Editor"}));
    // Case is ignored in sorting, so lowercase "calculator" comes before "Editor".
    EXPECT_EQ(names[0], "calculator");
    EXPECT_EQ((std::vector<std::string>(names.begin() + 3, names.end())),
              (std::vector<std::string>{"Store Thing", "Sys", "Tool", "Velmora", "zeta tool"}));

    auto find = [&](const std::string& path) {
        for (auto& a : inv.apps())
            if (a.id == path) return a;
        ADD_FAILURE() << path;
        return InstalledApp{};
    };
    auto editor = find(fx.sys("/Applications/Editor.app"));
    EXPECT_EQ(editor.bundleID, "com.example.Editor");
    EXPECT_EQ(editor.source, AppSource::developerID);
    EXPECT_EQ(editor.vendor, "Example Corp");
    EXPECT_EQ(editor.appGroups, (std::vector<std::string>{"A1B2C3D4E5.Shared", "group.com.example.Editor"}));
    EXPECT_FALSE(editor.isProtected);
    EXPECT_EQ(editor.size, 0);
    EXPECT_EQ(find(fx.sys("/System/Applications/Calculator.app")).source, AppSource::system);
    EXPECT_EQ(find(fx.sys("/System/Extra/Sys.app")).source, AppSource::system);
    EXPECT_EQ(find(fx.sys("/Volumes/Disk/Apps/Tool.app")).source, AppSource::developerID);
    EXPECT_EQ(find(fx.sys("/Applications/Store.app")).source, AppSource::appStore);
    EXPECT_EQ(find(fx.sys("/Applications/Utilities/zeta tool.app")).source, AppSource::unsigned_);
    EXPECT_TRUE(find(fx.sys("/Applications/Velmora.app")).isProtected);

    // Known sets are lowercased and free of duplicates. The two Editor copies share one bundle ID,
    // so seven IDs remain.
    EXPECT_EQ(inv.knownBundleIDs(),
              (StringSet{"com.example.editor", "com.zeta.tool", "com.store.app", "us.orlent.velmora",
                         "com.apple.calculator", "com.vol.tool", "com.apple.sys"}));
    EXPECT_EQ(inv.knownAppNames(),
              (StringSet{"editor", "zeta tool", "store thing", "velmora", "calculator", "tool", "sys"}));
    // Vendor names are expected shortened as well as lowercased: "Example Corp" gives "example".
    EXPECT_EQ(inv.knownVendors(), (StringSet{"example", "jo"}));
    EXPECT_EQ(inv.knownAppGroups(), (StringSet{"a1b2c3d4e5.shared", "group.com.example.editor"}));
    ASSERT_TRUE(inv.lastScan());

    // Without Spotlight the folder walk stands alone.
    fx.fakeTool("mdfind", "printf 'bad \\377\\n'");
    QCoro::waitFor(inv.refresh());
    EXPECT_EQ(inv.apps().size(), 6u);
}

TEST(AppInventory, SpotlightLineFilter) {
    std::string out = "/Applications/Big.app/Contents/MacOS/Sub.app\n/Users/a/Library/Application Support/X/X.app\n"
                      "/Users/a/.Trash/Old.app\n/Users/a/dev/app/build/Foo.app\n/private/tmp/A.app\n"
                      "/Volumes/Disk/Apps/Tool.app\n\n/Applications/Tools.APP\n/x/node_modules/y/Z.app\n"
                      "/x/DerivedData/Z.app\n/x/dist/Z.app\n/x/CoreSimulator/Z.app\n/Users/Shared/Tool.app";
    // Only two lines survive. Paths inside another bundle, Application Support, the Trash, build
    // folders, /private, node_modules, DerivedData, dist and CoreSimulator are dropped, as are the
    // uppercase .APP and the empty line.
    EXPECT_EQ(AppInventory::applicationPathsFromSpotlightOutput(out),
              (std::vector<std::string>{"/Volumes/Disk/Apps/Tool.app", "/Users/Shared/Tool.app"}));
}

// The first scan is held while three more refreshes arrive. Each returns at once and only marks a
// rescan as pending, so after release there are 2 runs, not 4.
TEST(AppInventory, RefreshesDuringAScanCostOneMoreScan) {
    ensureApp();
    PacedScanner scanner;
    AppInventory inv(nullptr, scanner.fn());
    QSignalSpy loading(&inv, &AppInventory::isLoadingChanged);
    scanner.hold();
    auto first = inv.refresh();
    ASSERT_TRUE(spinUntil([&] { return scanner.runs == 1; }));
    EXPECT_TRUE(inv.isLoading());
    for (int i = 0; i < 3; ++i) {
        auto extra = inv.refresh();
        EXPECT_TRUE(extra.isReady()); // each returns at once
    }
    EXPECT_TRUE(inv.rescanPending());
    scanner.release();
    QCoro::waitFor(first);
    EXPECT_EQ(scanner.runs, 2);
    EXPECT_FALSE(inv.isLoading());
    EXPECT_EQ(loading.count(), 2); // true once, false once: it stayed loading through the repeat
}

TEST(AppInventory, ScansReleaseWhatTheScannerHolds) {
    ensureApp();
    // The scanner's captures are copied to the worker once per scan and released once.
    auto held = std::make_shared<int>(0);
    AppInventory inv(nullptr, [held] { return std::vector<InstalledApp>{}; });
    EXPECT_EQ(held.use_count(), 2);
    for (int i = 0; i < 3; ++i) QCoro::waitFor(inv.refresh());
    QCoreApplication::processEvents();
    EXPECT_EQ(held.use_count(), 2);
}

TEST(AppInventory, ForgetRemovedApps) {
    ensureApp();
    TempDir dir;
    makeDirs(dir / "A.app");
    makeDirs(dir / "B.app");
    makeDirs(dir / "C.app");
    PacedScanner scanner;
    // Records give path, name, bundle ID and vendor. A and B share the name Twin; C has no ID or
    // vendor.
    scanner.result = {
        {dir / "A.app", "Twin", "com.a", "Vendor A"},
        {dir / "B.app", "Twin", "com.b", "Vendor B"},
        {dir / "C.app", "Other", std::nullopt, std::nullopt},
    };
    AppInventory inv(nullptr, scanner.fn());
    QCoro::waitFor(inv.refresh());

    QSignalSpy apps(&inv, &AppInventory::appsChanged), ids(&inv, &AppInventory::knownBundleIDsChanged),
        vendors(&inv, &AppInventory::knownVendorsChanged);
    // With nothing removed, no signal fires.
    inv.forgetRemovedApps();
    EXPECT_EQ(apps.count() + ids.count(), 0);

    std::filesystem::remove_all(dir / "A.app");
    // Only A's directory is gone. The app list and the bundle IDs change, vendor names stay, and
    // no new scan runs.
    inv.forgetRemovedApps();
    ASSERT_EQ(inv.apps().size(), 2u);
    EXPECT_EQ(inv.knownBundleIDs(), (StringSet{"com.b"}));
    EXPECT_EQ(inv.knownAppNames(), (StringSet{"other"})); // the other "Twin" is still installed, but the name goes
    EXPECT_EQ(inv.knownVendors(), (StringSet{"vendora", "vendorb"}));
    EXPECT_EQ(apps.count(), 1);
    EXPECT_EQ(ids.count(), 1);
    EXPECT_EQ(vendors.count(), 0);
    EXPECT_EQ(scanner.runs, 1);
}

TEST(AppInventory, ForgetRemovedAppsFollowsLinks) {
    ensureApp();
    TempDir dir;
    makeDirs(dir / "real/Linked.app");
    // The inventory holds the link path, while the bundle lives at the link's target.
    symlink((dir / "real/Linked.app").c_str(), (dir / "Linked.app").c_str());
    PacedScanner scanner;
    scanner.result = {{dir / "Linked.app", "Linked", "com.linked"}};
    AppInventory inv(nullptr, scanner.fn());
    QCoro::waitFor(inv.refresh());
    inv.forgetRemovedApps();
    ASSERT_EQ(inv.apps().size(), 1u);
    // The link is left behind when its bundle goes: the application is gone.
    std::filesystem::remove_all(dir / "real/Linked.app");
    // Existence is judged through the link, so a dangling link counts as removed.
    inv.forgetRemovedApps();
    EXPECT_TRUE(inv.apps().empty());
    EXPECT_TRUE(inv.knownBundleIDs().empty());
}

TEST(AppInventory, DelayedRescansCollapseAndActivationRescansOnlyWhenStale) {
    ensureApp();
    SteppedTime time;
    PacedScanner scanner;
    AppInventory inv(nullptr, scanner.fn());
    auto waitingSleeps = [&](int n) { return spinUntil([&] { return time.clock->sleepers() == n; }); };

    // A burst: each request replaces the pending one, and the one rescan comes 1.2 s after the last.
    for (int i = 0; i < 5; ++i) inv.scheduleRescan(1.2);
    ASSERT_TRUE(waitingSleeps(1));
    time.clock->advance(std::chrono::milliseconds(1100));
    QCoreApplication::processEvents();
    EXPECT_EQ(scanner.runs, 0);
    time.clock->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(spinUntil([&] { return scanner.runs >= 1 && !inv.isLoading(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(scanner.runs, 1);

    // Requests less than 1.2 s apart keep pushing the rescan back.
    inv.scheduleRescan(1.2);
    ASSERT_TRUE(waitingSleeps(1));
    time.clock->advance(std::chrono::seconds(1));
    inv.scheduleRescan(1.2);
    ASSERT_TRUE(waitingSleeps(1));
    time.clock->advance(std::chrono::seconds(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(scanner.runs, 1);
    time.clock->advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(spinUntil([&] { return scanner.runs >= 2 && !inv.isLoading(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(scanner.runs, 2);
    Date scanned = *inv.lastScan();

    // Another app's activation never rescans. Velmora's activation 15 s after the scan leaves
    // lastScan unchanged.
    inv.handleActivation("com.other.app");
    time.clock->advance(std::chrono::seconds(15));
    inv.handleActivation("us.orlent.Velmora");
    QCoreApplication::processEvents();
    EXPECT_EQ(scanner.runs, 2);
    EXPECT_EQ(inv.lastScan()->sinceReference, scanned.sinceReference);

    // At 25 s another app still triggers nothing. Velmora's activation then rescans at once, with
    // no sleeper.
    time.clock->advance(std::chrono::seconds(10));
    inv.handleActivation("com.other.app");
    QCoreApplication::processEvents();
    EXPECT_EQ(scanner.runs, 2);
    // No delay: the rescan starts without any sleep.
    inv.handleActivation("us.orlent.Velmora");
    ASSERT_TRUE(spinUntil([&] { return scanner.runs == 3 && !inv.isLoading(); }));
    EXPECT_EQ(time.clock->sleepers(), 0);
}

TEST(AppInventory, WatchingTheApplicationFoldersRescans) {
    ensureApp();
    MacFixture fx;
    ManualTime time; // the debounce sleeps on the injected clock
    makeDirs(fx.sys("/Applications/Utilities"));
    std::atomic<int> runs{0};
    AppInventory inv(nullptr, [&] {
        ++runs;
        return AppInventory::scanInstalledApps();
    });
    QSignalSpy observer(&inv, &AppInventory::activationObserverChanged);
    // Calling startWatching twice must announce the activation observer only once.
    inv.startWatching();
    inv.startWatching();
    EXPECT_TRUE(inv.isWatchingFolders());
    EXPECT_EQ(observer.count(), 1);

    // The real scanner runs after the watcher sees the new bundle in Utilities.
    fx.makeApp(fx.sys("/Applications/Utilities/New.app"), {.bundleID = "com.new"});
    ASSERT_TRUE(spinUntil([&] { return inv.apps().size() == 1 && !inv.isLoading(); }));
    EXPECT_EQ(inv.apps()[0].name, "New");
}

TEST(AppInventory, FoldersMadeAfterWatchingStartsAreWatchedToo) {
    ensureApp();
    MacFixture fx;
    ManualTime time;
    makeDirs(fx.sys("/Applications"));
    std::atomic<int> runs{0};
    AppInventory inv(nullptr, [&] {
        ++runs;
        return AppInventory::scanInstalledApps();
    });
    inv.startWatching();
    // A folder created after watching starts triggers a scan and then is watched itself; Chess
    // shows this, and the nested Board/Classic pushes runs to at least 3 before Go is found.
    makeDirs(fx.sys("/Applications/Games"));
    ASSERT_TRUE(spinUntil([&] { return runs >= 1 && !inv.isLoading(); }));
    // A bundle placed inside the new folder, and one two ordinary folders further down.
    fx.makeApp(fx.sys("/Applications/Games/Chess.app"), {.bundleID = "com.chess"});
    ASSERT_TRUE(spinUntil([&] { return inv.apps().size() == 1 && !inv.isLoading(); }));
    makeDirs(fx.sys("/Applications/Games/Board/Classic"));
    ASSERT_TRUE(spinUntil([&] { return runs >= 3 && !inv.isLoading(); }));
    fx.makeApp(fx.sys("/Applications/Games/Board/Classic/Go.app"), {.bundleID = "com.go"});
    ASSERT_TRUE(spinUntil([&] { return inv.apps().size() == 2 && !inv.isLoading(); }));
}

TEST(AppInventory, NoFoldersToWatchMeansNoStreamYet) {
    ensureApp();
    MacFixture fx;
    AppInventory inv(nullptr, [] { return std::vector<InstalledApp>{}; });
    // With no application folder yet, only activation is observed. A second startWatching call
    // after the folder appears begins watching it.
    inv.startWatching();
    EXPECT_FALSE(inv.isWatchingFolders());
    EXPECT_TRUE(inv.isObservingActivation());
    makeDirs(fx.home() + "/Applications");
    inv.startWatching();
    EXPECT_TRUE(inv.isWatchingFolders());
}
