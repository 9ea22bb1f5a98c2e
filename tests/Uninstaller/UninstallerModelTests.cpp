// The uninstaller's application list, its plan of one application and the review texts, over
// an inventory of fixed records and a fixture Mac.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Shell/UserDefaults.h"
#include "Velmora/Uninstaller/UninstallPlan.h"
#include "Velmora/Uninstaller/UninstallerModel.h"
#include "shared/Identity.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Builds one inventory record. The path is stored as the record's id, and that id is what
// selectApp takes later. The app is unprotected unless the caller says otherwise.
InstalledApp record(std::string path, std::string name, std::optional<std::string> id, AppSource source,
                    bool isProtected = false) {
    InstalledApp a;
    a.id = std::move(path);
    a.name = std::move(name);
    a.bundleID = std::move(id);
    a.source = source;
    a.isProtected = isProtected;
    return a;
}

// Pumps the Qt event loop in slices of at most 10 ms until done() holds or ms milliseconds pass,
// 20 s by default. It returns done() evaluated once more, so a condition met on the last slice
// still counts, and false means the wait timed out.
template <class F>
bool waitUntil(F done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// The model over an inventory that finds `apps`, as the screen holds it.
struct Screen {
    // The finder lambda holds its own copy of apps, so every refresh yields the same fixed
    // records. The refresh is awaited before setAppState, so the inventory already holds them when
    // the model is attached.
    explicit Screen(std::vector<InstalledApp> apps) : inventory(nullptr, [apps] { return apps; }) {
        state.setProperty("inventory", QVariant::fromValue<QObject*>(&inventory));
        QCoro::waitFor(inventory.refresh());
        model.setAppState(&state);
    }
    // Visible row names, in the order the model lists them.
    QStringList names() const {
        QStringList out;
        for (auto& row : model.visibleApps()) out << row.toMap()["name"].toString();
        return out;
    }
    // One count per source segment, in the model's segment order.
    std::vector<int> segmentCounts() const {
        std::vector<int> out;
        for (auto& s : model.sourceSegments()) out.push_back(s.toMap()["count"].toInt());
        return out;
    }
    // Declared before state and model, so the constructor's initializer can build it first.
    // Members are destroyed in reverse, so the model goes before the state and inventory it refers
    // to.
    AppInventory inventory;
    QObject state;
    UninstallerModel model;
};

} // namespace

TEST(UninstallerList, HidesItselfAndLockedAppsCountsSourcesAndSearches) {
    Screen s({
        record("/Applications/Alpha.app", "Alpha", "com.alpha", AppSource::appStore),
        record("/Applications/Beta Tool.app", "Beta Tool", "org.beta", AppSource::developerID),
        record("/Applications/Gamma.app", "Gamma", std::nullopt, AppSource::unsigned_),
        record("/Applications/Velmora.app", "Velmora", std::string(identity::appBundleIdentifier),
               AppSource::developerID, true),
        record("/System/Applications/Calculator.app", "Calculator", "com.apple.calculator", AppSource::system, true),
        record("/System/Applications/Chess.app", "Chess", "com.apple.chess", AppSource::system, true),
        record("/System/Applications/Mail.app", "Mail", "com.apple.mail", AppSource::system, true),
    });
    UninstallerModel& m = s.model;
    // Velmora and the three system apps are all flagged protected, and none of them is listed.
    EXPECT_EQ(s.names(), (QStringList{"Alpha", "Beta Tool", "Gamma"}));
    // Velmora counts among the installed apps; no protected app does. Apple's segment stays, at 0.
    EXPECT_EQ(m.installedText(), "4");
    // The segments in source order are appStore, developerID, unsigned and system. Alpha gives 1;
    // Beta Tool and Velmora give 2; Gamma gives 1; the system apps add nothing because they are
    // protected. Installed is 4, Alpha through Velmora, while the 3 hidden apps are Calculator,
    // Chess and Mail.
    EXPECT_EQ(s.segmentCounts(), (std::vector<int>{1, 2, 1, 0}));
    EXPECT_EQ(m.lockedHelp(), "3 SIP-protected apps hidden");

    struct Case {
        const char* search;
        bool showSystem;
        QStringList names;
    };
    // Each case sets both search and showSystem, so no case inherits the previous one's filter.
    // Matching ignores case and finds substrings: "ETA t" hits "Beta Tool". Velmora never appears,
    // not even with system apps shown and an empty search.
    for (const Case& c : {Case{"ETA t", false, {"Beta Tool"}}, Case{"a", false, {"Alpha", "Beta Tool", "Gamma"}},
                          Case{"c", true, {"Calculator", "Chess"}}, Case{"zzz", true, {}},
                          Case{"", true, {"Alpha", "Beta Tool", "Calculator", "Chess", "Gamma", "Mail"}}}) {
        m.setSearch(c.search);
        m.setShowSystem(c.showSystem);
        EXPECT_EQ(s.names(), c.names) << c.search;
    }
    // The loop ends with system apps shown, and lockedHelp then describes the switch instead of
    // counting hidden apps.
    EXPECT_EQ(m.lockedHelp(), "Hide the apps System Integrity Protection won’t let anything remove");
    auto rows = m.visibleApps();
    // In the last case's list, Alpha, Beta Tool, Calculator…, index 2 is Calculator.
    auto calculator = rows[2].toMap();
    EXPECT_TRUE(calculator["isProtected"].toBool());
    EXPECT_EQ(calculator["help"].toString(),
              "Calculator is protected by System Integrity Protection — nothing can remove it while SIP is on.");
    EXPECT_EQ(rows[0].toMap()["help"].toString(), "Uninstall Alpha");
    EXPECT_EQ(rows[0].toMap()["badge"].toString(), "App Store");

    // A protected app cannot be chosen; an app without an identifier is planned at once.
    m.selectApp("/System/Applications/Chess.app");
    EXPECT_FALSE(m.hasSelection());
    // Gamma has no bundle identifier. It is selected without the quit sheet opening.
    m.selectApp("/Applications/Gamma.app");
    EXPECT_EQ(m.selectedName(), "Gamma");
    EXPECT_FALSE(m.quitSheetOpen());
    // Cancelling clears the selection and puts the session back to idle.
    m.cancelScan();
    EXPECT_FALSE(m.hasSelection());
    EXPECT_EQ(m.session()->phaseName(), "idle");
}

TEST(UninstallerTexts, SummaryAndSteps) {
    const std::string trash = " Everything goes to the Trash — nothing is deleted for good.";
    // The first argument counts the app itself, so 2 means one leftover, in the singular, and 3
    // means "2 leftover files". A startup count of 0 leaves out that sentence, 1 reads "item gets"
    // and 2 reads "items get".
    EXPECT_EQ(uninstallSummary(1, 0), "This removes the app." + trash);
    EXPECT_EQ(uninstallSummary(2, 0), "This removes the app plus 1 leftover file it left in your Library." + trash);
    EXPECT_EQ(uninstallSummary(3, 1),
              "This removes the app plus 2 leftover files it left in your Library. 1 startup item gets switched off "
              "too." +
                  trash);
    EXPECT_EQ(uninstallSummary(1, 2), "This removes the app. 2 startup items get switched off too." + trash);
    // Idle and scanning map to step 0, results to 1, and cleaning and done both to 2.
    for (auto [phase, step] : {std::pair{"idle", 0}, {"scanning", 0}, {"results", 1}, {"cleaning", 2}, {"done", 2}})
        EXPECT_EQ(uninstallStep(phase), step) << phase;
}

TEST(UninstallPlan, TheAppAloneOrWithItsLeftovers) {
    MacFixture fx;
    // With nothing in the Library for com.lone.Lone, the plan holds just the Application group.
    const std::string lone = fx.makeApp(fx.sys("/Applications/Lone.app"), {.bundleID = "com.lone.Lone"});
    auto groups = buildUninstallGroups(lone, fx.library(), "com.lone.Lone", "Lone");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].title, "Application");
    EXPECT_EQ(groups[0].systemImage, "app.badge.checkmark");
    ASSERT_EQ(groups[0].items.size(), 1u);
    EXPECT_EQ(groups[0].items[0].path, lone);
    EXPECT_EQ(groups[0].items[0].detail, "The app");
    // The bundle itself is marked caution, while the leftover rows below are marked safe.
    EXPECT_EQ(groups[0].items[0].risk, RiskLevel::caution);
    EXPECT_GT(groups[0].items[0].size, 0);

    const std::string app = fx.makeApp(fx.sys("/Applications/Notes.app"), {.bundleID = "com.notes.Notes"});
    // Two leftover folders of 100 and 9000 bytes. rowsBelow reports them by path relative to the
    // Library, each with its safe risk and its label.
    writeFile(fx.lib("Caches/com.notes.Notes/c"), std::string(100, 'c'));
    writeFile(fx.lib("Application Support/com.notes.Notes/db"), std::string(9000, 'd'));
    groups = buildUninstallGroups(app, fx.library(), "com.notes.Notes", "Notes");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].title, "Leftover Data");
    EXPECT_EQ(rowsBelow(fx.library(), groups[1].items),
              (std::vector<ItemRow>{{"Application Support/com.notes.Notes", RiskLevel::safe, "Application Support"},
                                    {"Caches/com.notes.Notes", RiskLevel::safe, "Cache"}}));
}

TEST(UninstallPlan, ALateStartupResultOfAnEarlierChoiceIsDropped) {
    MacFixture fx;
    const std::string first = fx.makeApp(fx.sys("/Applications/First.app"), {.bundleID = "com.first.First"});
    const std::string second = fx.makeApp(fx.sys("/Applications/Second.app"), {.bundleID = "com.second.Second"});
    // First's agent can be tied to it only by its Label, which equals First's bundle id. The
    // helper's Label is unrelated, and only its Program path inside Second's bundle ties it to
    // Second.
    fx.writePlist(fx.lib("LaunchAgents/com.first.First.plist"),
                  plist::Value(plist::Dictionary{{"Label", "com.first.First"}}));
    fx.writePlist(
        fx.lib("LaunchAgents/helper.plist"),
        plist::Value(plist::Dictionary{{"Label", "org.helper"}, {"Program", second + "/Contents/MacOS/Second"}}));
    Screen s({record(first, "First", "com.first.First", AppSource::unsigned_),
              record(second, "Second", "com.second.Second", AppSource::unsigned_)});
    // Choosing Second right after First leaves First's startup search still running.
    s.model.selectApp(QString::fromStdString(first));
    s.model.selectApp(QString::fromStdString(second));
    ASSERT_TRUE(waitUntil([&] { return !s.model.startupItemNames().isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return s.model.session()->phaseName() == "results"; }));
    // Let the first choice's scan come back too; it must change nothing.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Only Second's helper is listed. com.first.First would show up here if the late result had
    // been applied.
    EXPECT_EQ(s.model.startupItemNames(), QStringList{"org.helper"});
    EXPECT_EQ(s.model.selectedName(), "Second");
    EXPECT_TRUE(s.model.session()->preClean().has_value());
    // Second has no leftovers, so the count is 1 and the text reads "removes the app", with one
    // startup item.
    EXPECT_EQ(s.model.summary().toStdString(),
              "This removes the app. 1 startup item gets switched off too. Everything goes to the Trash — nothing is "
              "deleted for good.");
}

TEST(UninstallPlan, DebugDefaultOpensThePlanOfTheFirstUnprotectedMatch) {
    MacFixture fx;
    const std::string app = fx.makeApp(fx.sys("/Applications/Paint Pro.app"), {.bundleID = "com.paint.Pro"});
    // Set before the Screen is built. "pAINT" differs in case from both names yet matches them.
    UserDefaults::standard().set("debugUninstallApp", std::string("pAINT"));
    Screen s({record("/System/Applications/Paint.app", "Paint", "com.apple.paint", AppSource::system, true),
              record(app, "Paint Pro", "com.paint.Pro", AppSource::unsigned_)});
    // No selectApp call is made; the protected Paint is passed over and Paint Pro's plan reaches
    // results.
    ASSERT_TRUE(waitUntil([&] { return s.model.session()->phaseName() == "results"; }));
    EXPECT_EQ(s.model.selectedName(), "Paint Pro");
    UserDefaults::standard().remove("debugUninstallApp");
}
