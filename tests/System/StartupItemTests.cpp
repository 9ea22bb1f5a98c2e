// What starts at login, on a fixture Mac (launchd property lists under a system root) and on a real
// XDG autostart folder: listing, switching with read-back, removal to the Trash and back.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/System/StartupItemScanner.h"
#include "Velmora/System/StartupSwitches.h"
#include "Velmora/Trash/TrashPutBack.h"
#include "platform/FileOps.h"
#include "platform/Places.h"
#include "tests/System/StartupFixture.h"
#include "tests/Trash/TrashTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

// Eight files are written, but only six items are expected: the plist that isn't one and the job
// labelled as the helper are both left out.
TEST_F(Startup, FixtureMacAndAutostartFolderAreListed) {
    std::string tool = home + "/bin/updater";
    writeFile(tool, "#!/bin/sh\n");
    plist(home + "/Library/LaunchAgents/com.example.updater.plist",
          {{"Label", "com.example.updater"}, {"ProgramArguments", plist::Array{tool, "--daemon"}}});
    // With no Label, the item is named after its file and shows "(no program)", yet its health
    // stays ok.
    plist(home + "/Library/LaunchAgents/no-label.plist", {{"ProgramArguments", plist::Array{}}});
    plist(
        home + "/Library/LaunchAgents/com.example.gone.plist",
        {{"Label", "com.example.gone"}, {"Program", home + "/.local/share/Trash/files/Gone.app/Contents/MacOS/Gone"}});
    plist(home + "/Library/LaunchAgents/us.orlent.Velmora.helper.plist", {{"Label", "us.orlent.Velmora.helper"}});
    // The same label in the user's folder and among the daemons: one item, the daemon.
    plist(home + "/Library/LaunchAgents/com.example.both.plist", {{"Label", "com.example.both"}});
    plist(root + "/Library/LaunchDaemons/com.example.both.plist",
          {{"Label", "com.example.both"}, {"Program", "/opt/example/missing"}});
    writeFile(home + "/Library/LaunchAgents/not-a-plist.plist", "garbage");
    // A quoted first word in Exec becomes the detail without its quotes.
    writeFile(home + "/.config/autostart/notes.desktop", "[Desktop Entry]\nName=Notes\nExec=\"/usr/bin/env\" notes\n");
    // A system-wide entry with X-GNOME-Autostart-enabled=false is listed as disabled, and its
    // removal kind is ownedByApp.
    writeFile(root + "/etc/xdg/autostart/tray.desktop",
              "[Desktop Entry]\nName=Tray\nExec=tray-applet --start\nX-GNOME-Autostart-enabled=false\n");

    auto r = scan();
    EXPECT_TRUE(r.complete);
    ASSERT_EQ(r.items.size(), 6u) << r.items.size();

    auto* updater = item(r, "launchd:com.example.updater");
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->detail, tool);
    EXPECT_EQ(updater->kind, StartupKind::agent);
    EXPECT_EQ(updater->control, (StartupControl{StartupControl::Kind::userLaunchd, "com.example.updater"}));
    EXPECT_EQ(updater->removal.kind, StartupRemoval::Kind::trashPlist);
    EXPECT_TRUE(updater->enabled); // launchctl can't answer here: every job counts as enabled

    auto* noLabel = item(r, "launchd:no-label");
    ASSERT_TRUE(noLabel);
    EXPECT_EQ(noLabel->detail, "(no program)");
    EXPECT_EQ(noLabel->health, StartupHealth::ok);

    auto* gone = item(r, "launchd:com.example.gone");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->health, StartupHealth::appInTrash);

    auto* both = item(r, "launchd:com.example.both");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->kind, StartupKind::daemon);
    // A plist found among the system root's daemons needs root to be trashed.
    EXPECT_EQ(both->removal.kind, StartupRemoval::Kind::trashPlistAsRoot);
    EXPECT_EQ(both->health, StartupHealth::programMissing);

    auto* notes = item(r, "autostart:notes.desktop");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->name, "Notes");
    EXPECT_EQ(notes->detail, "/usr/bin/env");
    EXPECT_EQ(notes->kind, StartupKind::app);
    EXPECT_EQ(notes->removal.kind, StartupRemoval::Kind::trashPlist);
    auto* tray = item(r, "autostart:tray.desktop");
    ASSERT_TRUE(tray);
    EXPECT_FALSE(tray->enabled);
    EXPECT_EQ(tray->removal.kind, StartupRemoval::Kind::ownedByApp);

    // Problems first, then by lower-cased name.
    EXPECT_NE(r.items[0].health, StartupHealth::ok);
    EXPECT_NE(r.items[1].health, StartupHealth::ok);
    EXPECT_EQ(r.items[2].name, "com.example.updater");
    EXPECT_EQ(r.items[3].name, "no-label");
    EXPECT_EQ(r.items[4].name, "Notes");
}

TEST_F(Startup, AutostartSwitchesAreReadBack) {
    // A second group follows [Desktop Entry], so turning the item off has to put Hidden=true at
    // the end of the first group, not at the end of the file.
    writeFile(root + "/etc/xdg/autostart/tray.desktop",
              "[Desktop Entry]\nName=Tray\nExec=tray-applet\n[Desktop Action New]\nName=New\n");
    auto tray = *item(scan(), "autostart:tray.desktop");
    ASSERT_TRUE(tray.enabled);

    auto off = run(setStartupItemEnabled(tray, false, 1000, nullptr));
    EXPECT_EQ(off, (StartupOutcome{true, "Tray is off. It won’t open at your next login."}));
    // The user's own copy overrides the system's entry, which stays untouched.
    std::string userCopy = home + "/.config/autostart/tray.desktop";
    auto text = fileops::readFile(userCopy);
    ASSERT_TRUE(text);
    // The key must land right before the action group's header.
    EXPECT_NE(text->find("Hidden=true\n[Desktop Action New]"), std::string::npos) << *text;
    EXPECT_EQ(fileops::readFile(root + "/etc/xdg/autostart/tray.desktop")->find("Hidden"), std::string::npos);
    EXPECT_FALSE(item(scan(), "autostart:tray.desktop")->enabled);

    // Scans again, so the switch works on the current state rather than on the stale row.
    auto on = run(setStartupItemEnabled(*item(scan(), "autostart:tray.desktop"), true, 1000, nullptr));
    EXPECT_EQ(on, (StartupOutcome{true, "Tray will start again at your next login."}));
    EXPECT_TRUE(item(scan(), "autostart:tray.desktop")->enabled);

    // A folder the user can't write: the switch fails and says so.
    ::chmod((home + "/.config/autostart").c_str(), 0555);
    ::chmod(userCopy.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0755);
    int rc = runAsNobody([&] {
        // Returns 2 when the entry can't even be read, so an unreadable setup isn't mistaken for
        // the switch failing as it should.
        if (!StartupItemScanner::autostartEntry("tray.desktop")) return 2; // must be readable
        return setAutostartEnabled("tray.desktop", false) ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
    // The failed write leaves the item enabled.
    EXPECT_TRUE(item(scan(), "autostart:tray.desktop")->enabled);
}

// The fixture maps launchctl to no tool, and no helper is present.
TEST_F(Startup, LaunchdJobsWithoutLaunchctlOrHelperFail) {
    plist(home + "/Library/LaunchAgents/com.example.agent.plist", {{"Label", "com.example.agent"}});
    plist(root + "/Library/LaunchDaemons/com.example.daemon.plist", {{"Label", "com.example.daemon"}});
    auto r = scan();
    auto agent = *item(r, "launchd:com.example.agent");
    EXPECT_EQ(run(setStartupItemEnabled(agent, false, 1000, nullptr)),
              (StartupOutcome{false, "Couldn’t turn off com.example.agent."}));
    auto daemon = *item(r, "launchd:com.example.daemon");
    EXPECT_EQ(run(setStartupItemEnabled(daemon, false, 1000, nullptr)),
              (StartupOutcome{false, "com.example.daemon runs as a system daemon. Install the Maintenance Helper to "
                                     "switch it off."}));
    AuditLog log;
    EXPECT_EQ(run(removeStartupItem(daemon, 1000, log, nullptr)),
              (StartupOutcome{false, "com.example.daemon.plist belongs to the system. Install the Maintenance Helper "
                                     "to remove it."}));
    // A refused removal writes nothing to the audit log.
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(Startup, RemovalGoesToTheTrashAndComesBack) {
    std::string file = home + "/.config/autostart/notes.desktop";
    const std::string content = "[Desktop Entry]\nName=Notes\nExec=notes\n";
    writeFile(file, content);
    std::string plistFile = home + "/Library/LaunchAgents/com.example.updater.plist";
    plist(plistFile, {{"Label", "com.example.updater"}});
    auto r = scan();

    AuditLog log;
    auto notes = *item(r, "autostart:notes.desktop");
    EXPECT_EQ(run(removeStartupItem(notes, 1000, log, nullptr)),
              (StartupOutcome{true, "Removed Notes. The file is in your Trash."}));
    EXPECT_FALSE(fileops::existsNoFollow(file));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].feature, "Login Items");
    EXPECT_EQ(log.entries()[0].outcome, "Moved to Trash");
    EXPECT_FALSE(item(scan(), "autostart:notes.desktop"));

    // Putting back uses the audit entry alone and must restore the exact content.
    auto back = run(TrashRecovery::putBack(log.entries()[0]));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*fileops::readFile(file), content);
    EXPECT_TRUE(item(scan(), "autostart:notes.desktop"));

    // An entry installed for everyone is only switched off, never removed.
    writeFile(root + "/etc/xdg/autostart/tray.desktop", "[Desktop Entry]\nName=Tray\nExec=tray\n");
    auto tray = *item(scan(), "autostart:tray.desktop");
    // An entry in the system's autostart folder can't be removed, and the file stays where it was.
    auto refused = run(removeStartupItem(tray, 1000, log, nullptr));
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(fileops::exists(root + "/etc/xdg/autostart/tray.desktop"));
}

TEST_F(Startup, AutostartEntriesLaunchingFromTheTrashAreSwitchedOffOnce) {
    std::string trashed = home + "/.local/share/Trash/files/Gone/gone";
    writeFile(trashed, "#!/bin/sh\n");
    writeFile(home + "/.config/autostart/gone.desktop", "[Desktop Entry]\nName=Gone\nExec=" + trashed + "\n");
    // This entry is already hidden, so only "Gone" is switched off and reported.
    writeFile(home + "/.config/autostart/off.desktop",
              "[Desktop Entry]\nName=Off\nExec=" + trashed + "\nHidden=true\n");
    AuditLog log;
    EXPECT_EQ(run(switchOffTrashedStartupItems(home + "/Library", 1000, log, nullptr)),
              (std::vector<std::string>{"Gone"}));
    ASSERT_EQ(log.entries().size(), 1u);
    // The log records the trashed program, not the .desktop file.
    EXPECT_EQ(log.entries()[0].path, trashed);
    EXPECT_EQ(log.entries()[0].outcome, "Switched off — launching from the Trash");
    EXPECT_FALSE(item(scan(), "autostart:gone.desktop")->enabled);
    // A second start finds nothing left to do.
    EXPECT_TRUE(run(switchOffTrashedStartupItems(home + "/Library", 1000, log, nullptr)).empty());
    EXPECT_EQ(log.entries().size(), 1u);
}

TEST(StartupRules, PureFunctions) {
    // Trash folders follow the .Trash, .Trashes, XDG Trash/files and .Trash-<uid> forms; names
    // that only resemble them don't count.
    for (auto [path, inTrash] :
         std::vector<std::pair<std::string, bool>>{{"/Users/a/.Trash/Foo.app", true},
                                                   {"/Volumes/X/.Trashes/501/Foo.app", true},
                                                   {"/home/a/.local/share/Trash/files/foo", true},
                                                   {"/media/x/.Trash-1000/files/foo", true},
                                                   {"/Users/a/.Trashcan/foo", false},
                                                   {"/Users/a/My.Trash/foo", false}})
        EXPECT_EQ(pathIsInTrash(path), inTrash) << path;

    // Only an absolute path that doesn't exist counts as missing; no program, the "(no program)"
    // placeholder and a bare command are all ok.
    EXPECT_EQ(startupHealthForProgram(std::nullopt), StartupHealth::ok);
    EXPECT_EQ(startupHealthForProgram("(no program)"), StartupHealth::ok);
    EXPECT_EQ(startupHealthForProgram("bare-command"), StartupHealth::ok);
    EXPECT_EQ(startupHealthForProgram("/nonexistent/velmora/tool"), StartupHealth::programMissing);
    EXPECT_EQ(startupHealthForProgram("/bin/sh"), StartupHealth::ok);

    EXPECT_TRUE(startupPathsAreProtected({"/System/Library/x"}));
    EXPECT_FALSE(startupPathsAreProtected({std::nullopt, "relative/path"}));

    StartupItem alpha, beta, zeta;
    alpha.name = "Alpha";
    beta.name = "beta";
    zeta.name = "Zeta";
    zeta.health = StartupHealth::programMissing;
    EXPECT_TRUE(startupItemOrder(alpha, beta));
    // An item with a problem sorts before a healthy one, whatever their names.
    EXPECT_TRUE(startupItemOrder(zeta, alpha));
    StartupItem same = alpha;
    same.name = "Other";
    // Two items that differ only in name compare equal, so equality does not look at the name.
    EXPECT_EQ(same, alpha);

    EXPECT_EQ(escapeForScript(R"(/Apps/A "B"\C.app)"), R"(/Apps/A \"B\"\\C.app)");
    // Only quoted labels are taken, so the "no quotes" line is dropped and two entries remain.
    auto map = parseLaunchdDisabled("disabled services = {\n\t\"com.example.agent\" => disabled\n\t\"com.x\" => "
                                    "enabled\n\tno quotes => disabled\n}\n");
    ASSERT_EQ(map.size(), 2u);
    EXPECT_FALSE(map["com.example.agent"]);
    EXPECT_TRUE(map["com.x"]);
    EXPECT_EQ(rawValue(StartupKind::agent), "Background agent");
    // The raw string maps back to the kind; a bare "daemon" is not a raw value and gives nothing.
    EXPECT_EQ(startupKindFromRaw("System daemon"), StartupKind::daemon);
    EXPECT_FALSE(startupKindFromRaw("daemon"));
}
