// The background-items store: parsing the listing, its short-lived cache, the records merged into
// the startup scan, and which startup items belong to one application.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/System/BackgroundItems.h"
#include "Velmora/System/StartupItemScanner.h"
#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/ToolTable.h"
#include "tests/System/StartupFixture.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using BackgroundItems::Record;

TEST(BackgroundListing, ParsesRecordsNestedRecordsAndTheirFields) {
    // The listing is read as "Key: value" lines under " #n:" headers, and the text before the
    // first header is skipped. The nested "#1:" under "Embedded Item Identifiers" becomes a record
    // of its own, and its second Type line overwrites the first.
    const std::string text = "========== Records for UID 501 ==========\n"
                             "Name: ignored before the first record\n"
                             " #1:\n"
                             "                 UUID: 1111\n"
                             "                 Name: Foo\n"
                             "       Developer Name: Foo Inc.\n"
                             "                 Type: app (0x2)\n"
                             "          Disposition: [enabled, allowed, visible, notified] (0xb)\n"
                             "           Identifier: 2.com.foo.app\n"
                             "                  URL: file:///Applications/Foo.app/\n"
                             "    Bundle Identifier: com.foo.app\n"
                             "   Embedded Item Identifiers:\n"
                             "    #1:\n"
                             "                 Name: (null)\n"
                             "       Developer Name: (null)\n"
                             "                 Type: legacy agent (0x10010)\n"
                             "          Disposition: [disabled, allowed, visible, notified] (0xa)\n"
                             "           Identifier: 16.com.foo.helper\n"
                             "                  URL: Contents/Library/LaunchAgents/com.foo.helper.plist\n"
                             "      Executable Path: Contents/MacOS/helper\n"
                             "    Parent Identifier: 2.com.foo.app\n"
                             "                 Type: daemon (0x10)\n"
                             " #2:\n"
                             "                 Name: No identifier, dropped\n"
                             " #3:\n"
                             "                 Name: Repeat\n"
                             "           Identifier: 2.com.foo.app\n"
                             " #4:\n"
                             "                 Type: \n"
                             "           Identifier: bare\n"
                             "                  URL: (null)\n";
    auto records = BackgroundItems::parse(text);
    // Three records survive: Foo, its nested helper and "bare". #2 is dropped for lacking an
    // Identifier, and #3 is dropped because its identifier repeats Foo's, which keeps the first
    // record ("Foo", not "Repeat").
    ASSERT_EQ(records.size(), 3u);
    // The type loses its parenthesised hex code ("app (0x2)" gives "app"), and the "enabled"
    // disposition sets the flag that "disabled" clears in the next record.
    EXPECT_EQ(records[0], (Record{"Foo", "Foo Inc.", "app", true, "2.com.foo.app", "file:///Applications/Foo.app/",
                                  std::nullopt, "com.foo.app", std::nullopt}));
    // A repeated key overwrites; the nested record points at its parent.
    EXPECT_EQ(records[1], (Record{"(null)", std::nullopt, "daemon", false, "16.com.foo.helper",
                                  "Contents/Library/LaunchAgents/com.foo.helper.plist", "Contents/MacOS/helper",
                                  std::nullopt, "2.com.foo.app"}));
    // With no Name line the name is empty, an empty Type value gives an empty type, and a "(null)"
    // URL gives no URL. A "(null)" Name is kept as text, while a "(null)" Developer Name becomes
    // no value.
    EXPECT_EQ(records[2], (Record{"", std::nullopt, "", false, "bare", std::nullopt}));
    // Text without any " #n:" header gives no records.
    EXPECT_TRUE(BackgroundItems::parse("no records at all\n").empty());
}

TEST(BackgroundListing, RevealAndProgramPaths) {
    Record parent{.identifier = "p", .url = "file:///Applications/Foo.app/"};
    // Its URL is not a file URL, so a relative path cannot be resolved against it.
    Record unparsable{.identifier = "q", .url = "http://example.com/x"};
    struct Case {
        Record record;
        const Record* parent;
        std::optional<std::string> reveal, program;
    };
    // Cases: a file URL is percent-decoded and revealed as itself; an executable inside a .app
    // reveals the bundle; a relative URL is joined to the parent's file URL; without a usable
    // parent, or outside any bundle, only the program path is known; an empty record gives
    // neither.
    const Case cases[] = {
        {{.url = "file:///Library/LaunchAgents/a%20b.plist"},
         nullptr,
         "/Library/LaunchAgents/a b.plist",
         "/Library/LaunchAgents/a b.plist"},
        {{.executablePath = "/Applications/Foo.app/Contents/MacOS/foo"},
         nullptr,
         "/Applications/Foo.app",
         "/Applications/Foo.app/Contents/MacOS/foo"},
        {{.url = "Contents/Library/LoginItems/Helper.app"},
         &parent,
         "/Applications/Foo.app",
         "/Applications/Foo.app/Contents/Library/LoginItems/Helper.app"},
        {{.url = "Contents/Helper"}, &unparsable, std::nullopt, "Contents/Helper"},
        {{.url = "Contents/Helper"}, nullptr, std::nullopt, "Contents/Helper"},
        {{.executablePath = "/usr/local/bin/tool"}, nullptr, std::nullopt, "/usr/local/bin/tool"},
        {{.executablePath = "relative/tool"}, nullptr, std::nullopt, "relative/tool"},
        {{}, nullptr, std::nullopt, std::nullopt},
    };
    // The streamed URL or executable path shows which case failed.
    for (auto& c : cases) {
        EXPECT_EQ(c.record.revealURL(c.parent), c.reveal)
            << c.record.url.value_or(c.record.executablePath.value_or(""));
        EXPECT_EQ(c.record.programPath(c.parent), c.program)
            << c.record.url.value_or(c.record.executablePath.value_or(""));
    }
    EXPECT_EQ(enclosingAppBundle("/Applications/Foo.app/Contents/MacOS/foo"), "/Applications/Foo.app");
    // A path that is the bundle itself, with nothing inside it, gives no enclosing bundle.
    EXPECT_EQ(enclosingAppBundle("/Foo.app"), std::nullopt);
    EXPECT_EQ(enclosingAppBundle("/opt/tools/bin/x"), std::nullopt);
}

TEST_F(Startup, ListingIsCachedForTwoMinutesAndReadAgainAfterInvalidate) {
    // The shared ManualClock lets the test step past the cache age, and `runs` counts how often
    // the sfltool output was requested.
    auto clock = std::make_shared<ManualClock>();
    Clock::setShared(clock);
    tool("sfltool", "#1:\n Identifier: com.a\n");
    EXPECT_EQ(BackgroundItems::load().size(), 1u);
    EXPECT_EQ(BackgroundItems::load().size(), 1u);
    EXPECT_EQ(runs("sfltool"), 1);
    // 119 s is still inside the two-minute window, so the cached listing is used.
    clock->advance(std::chrono::seconds(119));
    BackgroundItems::load();
    EXPECT_EQ(runs("sfltool"), 1);
    // That makes 121 s in all, past two minutes, so the listing is read again.
    clock->advance(std::chrono::seconds(2));
    BackgroundItems::load();
    EXPECT_EQ(runs("sfltool"), 2);
    BackgroundItems::invalidate();
    BackgroundItems::load();
    EXPECT_EQ(runs("sfltool"), 3);

    // An empty listing is not kept: every call reads again.
    tool("sfltool", "");
    // Dropping the cached one-record listing first means the next two loads both read: the run
    // count goes from 3 to 5.
    BackgroundItems::invalidate();
    EXPECT_TRUE(BackgroundItems::load().empty());
    EXPECT_TRUE(BackgroundItems::load().empty());
    EXPECT_EQ(runs("sfltool"), 5);
}

TEST_F(Startup, RecordsJoinTheScan) {
    const std::string app = root + "/Applications/Foo.app", listed = root + "/Applications/Listed.app";
    const std::string helperPlist = home + "/Library/LaunchAgents/com.foo.helper.plist";
    const std::string syncer = root + "/Applications/Sync.app";
    makeDirs(app + "/Contents/MacOS");
    makeDirs(listed);
    makeDirs(syncer + "/Contents/MacOS");
    writeFile(syncer + "/Contents/MacOS/sync", "#!/bin/sh\n");
    makeDirs(places::parentPath(helperPlist));
    writeFile(helperPlist, plist::serialize(plist::Value(plist::Dictionary{{"Label", "com.foo.helper"},
                                                                           {"Program", app + "/Contents/MacOS/foo"}}),
                                            plist::Format::xml));
    writeFile(app + "/Contents/MacOS/foo", "#!/bin/sh\n");
    // Every block uses a "#1:" header; each header starts a new record, so the repeated number is
    // harmless.
    auto record = [](std::string type, std::string id, std::string extra, bool enabled = true) {
        return "#1:\n Name: " + id + "\n Type: " + type + " (0x1)\n Disposition: [" +
               (enabled ? "enabled" : "disabled") + ", allowed]\n Identifier: " + id + "\n" + extra;
    };
    tool("sfltool",
         record("legacy agent", "16.com.foo.helper", " URL: file://" + helperPlist + "\n") +
             record("app", "2.com.listed", " URL: file://" + listed + "/\n", false) +
             record("app", "2.com.unlisted", " URL: file://" + root + "/Applications/Unlisted.app/\n", false) +
             record("agent", "com.gone.agent", " URL: file://" + root + "/Library/LaunchAgents/gone.plist\n") +
             record("login item", "com.sync.login", " Executable Path: " + syncer + "/Contents/MacOS/sync\n") +
             record("developer", "com.tools.quicklook", "") +
             record("agent", "us.orlent.Velmora.helper", " URL: file://" + helperPlist + "\n"));
    // osascript's output is taken as the login-item list, holding only Listed.app.
    tool("osascript", listed + "\n");
    // launchctl's output marks com.sync.login as disabled, which the store does not.
    tool("launchctl", "disabled services = {\n\t\"com.sync.login\" => disabled\n}\n");

    // Of the seven records, only three give items: unlisted is disabled and not a login item,
    // gone.plist does not exist, the developer record has no path, and the last record points at
    // the helper plist, which already has its item.
    auto r = StartupItemScanner::scan(home + "/Library", 501, true);
    EXPECT_TRUE(r.complete);
    std::vector<std::string> ids;
    for (auto& i : r.items) ids.push_back(i.id);
    // Sorted because this check covers only membership, not the order in which the scan returns
    // items.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"app:" + listed, "launchd:com.foo.helper", "launchd:com.sync.login"}));

    // One item for the registered agent and its property list, removed as the user's file.
    auto* helper = item(r, "launchd:com.foo.helper");
    ASSERT_TRUE(helper);
    // The name comes from the store record, while the detail is the Program key from the property
    // list.
    EXPECT_EQ(helper->name, "16.com.foo.helper");
    EXPECT_EQ(helper->detail, app + "/Contents/MacOS/foo");
    EXPECT_EQ(helper->removal, (StartupRemoval{StartupRemoval::Kind::trashPlist, helperPlist}));
    // Disabled in the store but still in the login list: listed, and on.
    auto* listedItem = item(r, "app:" + listed);
    ASSERT_TRUE(listedItem);
    EXPECT_TRUE(listedItem->enabled);
    EXPECT_EQ(listedItem->control, (StartupControl{StartupControl::Kind::loginApp, listed}));
    // launchd has the login item off while the store shows it on.
    auto* sync = item(r, "launchd:com.sync.login");
    ASSERT_TRUE(sync);
    EXPECT_FALSE(sync->enabled);
    EXPECT_TRUE(sync->systemSettingsDisagrees);
    // The executable lies inside Sync.app, so removal is left to that bundle.
    EXPECT_EQ(sync->removal, (StartupRemoval{StartupRemoval::Kind::ownedByApp, syncer}));
    EXPECT_EQ(sync->kind, StartupKind::loginItem);

    // A quick scan reads neither the store nor the login list.
    int before = runs("sfltool");
    // With the store left out, only the property list on disk is found, named by its plain label.
    auto quick = StartupItemScanner::scan(home + "/Library", 501, false);
    EXPECT_EQ(runs("sfltool"), before);
    EXPECT_FALSE(quick.complete);
    ASSERT_EQ(quick.items.size(), 1u);
    EXPECT_EQ(quick.items[0].name, "com.foo.helper");
}

TEST(StartupItemsOfOneApp, MatchByPathInsideTheBundleOrByLabel) {
    // Builds a launchd item whose detail is its program path and whose control and plist name use
    // the label.
    auto launchd = [](std::string label, std::string program) {
        StartupItem i;
        i.id = "launchd:" + label;
        i.name = label;
        i.detail = program;
        i.control = {StartupControl::Kind::userLaunchd, label};
        i.removal = {StartupRemoval::Kind::trashPlist, "/Users/a/Library/LaunchAgents/" + label + ".plist"};
        return i;
    };
    StartupItem autostart;
    autostart.id = "autostart:com.example.foo.desktop";
    autostart.detail = "foo";
    autostart.control = {StartupControl::Kind::autostart, "com.example.foo"};
    std::vector<StartupItem> items = {
        launchd("org.other.updater", "/Applications/Foo.app/Contents/MacOS/updater"),
        launchd("com.example.foo.helper", "/usr/local/bin/helper"),
        launchd("com.example.foobar", "/usr/local/bin/foobar"),
        launchd("org.other.thing", "/Applications/Foo.app2/Contents/MacOS/thing"),
        launchd("com.example.foo", "(no program)"),
        autostart,
    };
    std::vector<std::string> ids;
    // A path matches only inside the bundle: the trailing slash is ignored and Foo.app2 does not
    // count. A label matches the bundle identifier without regard to case, or when it extends it
    // with a dot: foo.helper is in, but foobar is not. The autostart entry, whose control names
    // the same identifier, is not returned.
    for (auto& i : StartupItemScanner::itemsForApp("/Applications/Foo.app/", "com.Example.Foo", items))
        ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"launchd:org.other.updater", "launchd:com.example.foo.helper",
                                             "launchd:com.example.foo"}));
    // Without a bundle identifier only paths count.
    EXPECT_EQ(StartupItemScanner::itemsForApp("/Applications/Foo.app", std::nullopt, items).size(), 1u);
}
