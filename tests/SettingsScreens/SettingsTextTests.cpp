// The words of the settings window and the permissions sheet.
#include <gtest/gtest.h>

#include "Velmora/SettingsScreens/SettingsText.h"

using namespace velmora;
using namespace velmora::settingstext;
using Sync = HelperManager::SyncState;
using State = HelperManager::State;

// statusLine turns the list of missing permission keys into one sentence. An empty list gives the
// all-granted line; otherwise it gives a count out of four, then the display names joined by
// commas in the order passed in. For example, {"helper", "fullDisk"} gives "2 of 4" followed by
// Maintenance Helper and then Full Disk Access.
TEST(SettingsText, StatusLineNamesTheMissingInOrder) {
    EXPECT_EQ(statusLine({}), "Everything Velmora needs is granted.");
    EXPECT_EQ(statusLine({"helper", "fullDisk"}), "2 of 4 still to grant — Maintenance Helper, Full Disk Access.");
    EXPECT_EQ(statusLine({"helper", "fullDisk", "background", "accessibility"}),
              "4 of 4 still to grant — Maintenance Helper, Full Disk Access, Background Activity, Accessibility.");
}

// The sentence agrees with the count. One name takes "was", "isn't" and "it"; two names are joined
// by "and" and take the plural forms. Three or more are listed with commas and an "and" before the
// last, and only the first 70 characters of that case are compared.
TEST(SettingsText, RegressionSentenceAgreesInNumber) {
    EXPECT_EQ(regressionSentence({"fullDisk"}),
              "Full Disk Access was granted before and isn’t now — a macOS update, a restore or a privacy reset can "
              "do that silently. Switch it back on and Velmora is whole again.");
    EXPECT_EQ(regressionSentence({"helper", "background"}),
              "Maintenance Helper and Background Activity were granted before and aren’t now — a macOS update, a "
              "restore or a privacy reset can do that silently. Switch them back on and Velmora is whole again.");
    EXPECT_EQ(regressionSentence({"helper", "fullDisk", "accessibility"}).substr(0, 70),
              "Maintenance Helper, Full Disk Access and Accessibility were granted be");
}

// The first list holds what is missing now and the second what was granted before and is missing
// now. A non-empty second list gives "regression" even while other keys are also missing; two
// empty lists give "ready".
TEST(SettingsText, SheetStateFromTheTwoLists) {
    EXPECT_EQ(sheetState({}, {}), "ready");
    EXPECT_EQ(sheetState({"helper"}, {}), "settingUp");
    EXPECT_EQ(sheetState({"helper", "fullDisk"}, {"fullDisk"}), "regression");
}

TEST(SettingsText, HelperVersionRow) {
    struct Case {
        Sync sync;
        bool refreshing;
        const char* text;
    } cases[] = {
        {{Sync::stale, "1.0.1+1", "1.0.1+2"}, false, "The helper needs updating to match this version of Velmora."},
        {{Sync::stale, "1.0.0+5", "1.0.1+2"}, false, "Out of step: the helper is from Velmora 1.0.0, this is 1.0.1."},
        {{Sync::inSync, "1.0.1+2", ""}, false, "In sync with Velmora 1.0.1."},
        {{Sync::unreachable, "", ""}, false, "The helper is registered but isn’t responding."},
        {{Sync::unreachable, "", ""}, true, "Updating the helper…"},
        {{Sync::notApplicable, "", ""}, false, ""},
    };
    // Each case gives the sync state with its installed and expected build strings. A same
    // marketing version with a different build ("1.0.1+1" against "1.0.1+2") asks for an update,
    // while differing marketing versions are out of step. A running refresh replaces the
    // unreachable message, and notApplicable gives no text.
    for (const auto& c : cases) EXPECT_EQ(helperSyncText(c.sync, c.refreshing), c.text) << c.text;
    // A leading '+' is skipped here, while a string with no '+' and the empty string come back
    // unchanged.
    EXPECT_EQ(marketingPart("+2+1.0.3"), "2");
    EXPECT_EQ(marketingPart("1.0.3"), "1.0.3");
    EXPECT_EQ(marketingPart(""), "");
}

// A failed state puts the manager's message into the panel's detail line; a ready helper's panel
// offers removal.
TEST(SettingsText, PanelsShowTheFailureMessage) {
    auto helper = helperPanel({State::failed, "The service manager isn’t running."});
    EXPECT_EQ(helper.title, "Helper couldn’t be installed");
    EXPECT_EQ(helper.detail, "The service manager isn’t running.");
    EXPECT_EQ(helper.color, "danger");
    EXPECT_EQ(helper.button, "Install");
    auto agent = agentPanel({State::failed, "M"});
    EXPECT_EQ(agent.title, "Mounting agent couldn’t be installed");
    EXPECT_EQ(agent.button, "Enable");
    EXPECT_EQ(agentPanel({State::ready, {}}).buttonKind, "quiet");
    EXPECT_EQ(helperPanel({State::ready, {}}).action, "remove");
}

TEST(SettingsText, NoticesComeFromTheShippedFile) {
    auto notices = thirdPartyNotices();
    // rfind from position 0 checks that the notices start with the rclone entry; each bundled
    // library must then appear somewhere in the text.
    EXPECT_EQ(notices.rfind("rclone — Copyright (C) 2012 by Nick Craig-Wood", 0), 0u);
    EXPECT_NE(notices.find("THE SOFTWARE IS PROVIDED \"AS IS\""), std::string::npos);
    for (const char* library : {"Qt 6", "QCoro", "nlohmann-json", "OpenSSL", "libplist", "QtKeychain"})
        EXPECT_NE(notices.find(library), std::string::npos) << library;
}
