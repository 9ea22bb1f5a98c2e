// Where an application's picture comes from: bundles of the fixture Mac, desktop entries and
// programs through the icon themes of the home's data folder.
#include <gtest/gtest.h>

#include "Velmora/Inventory/AppIcon.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

// Only the [Desktop Entry] group is read. Spaces around keys and values are trimmed, CRLF endings
// are handled, and comments, blank lines and the Icon under [Desktop Action New] are ignored.
TEST(AppIcon, DesktopEntryKeysComeFromTheirGroupOnly) {
    auto keys = desktopEntryKeys("# comment\n[Desktop Entry]\r\nName = Notes \r\nIcon=notes\n\n[Desktop Action New]\n"
                                 "Icon=other\nExec=notes --new\n");
    EXPECT_EQ(keys, (std::map<std::string, std::string>{{"Icon", "notes"}, {"Name", "Notes"}}));
}

// Each subject in the table maps to the one icon file expected for it, or to none.
TEST(AppIcon, BundlesDesktopEntriesProgramsAndNames) {
    MacFixture fx;
    const std::string apps = fx.home() + "/Applications/";
    auto bundle = [&](const std::string& name, const plist::Dictionary& info) {
        fx.writePlist(apps + name + ".app/Contents/Info.plist", info);
        return apps + name + ".app";
    };
    // Bundles: the named file in Resources, ".icns" added when the name has no extension.
    const std::string notes = bundle("Notes", {{"CFBundleIconFile", "NotesIcon"}});
    writeFile(notes + "/Contents/Resources/NotesIcon.icns", "icns");
    const std::string paint = bundle("Paint", {{"CFBundleIconName", "Paint.png"}});
    writeFile(paint + "/Contents/Resources/Paint.png", "png");
    // Bare has no icon key, Missing names a file that is not there, and Escape names a path
    // leading out of Resources; all three expect no icon.
    const std::string bare = bundle("Bare", {{"CFBundleName", "Bare"}});
    const std::string missing = bundle("Missing", {{"CFBundleIconFile", "Gone"}});
    const std::string escape = bundle("Escape", {{"CFBundleIconFile", "../../Info.plist"}});

    // Themes below the data folder: hicolor first, its scalable picture before the sized ones;
    // another theme when hicolor lacks the name.
    const std::string icons = fx.home() + "/.local/share/icons/";
    writeFile(icons + "hicolor/48x48/apps/velmora-editor.png", "48");
    writeFile(icons + "hicolor/scalable/apps/velmora-editor.svg", "svg");
    writeFile(icons + "Other/32x32/apps/velmora-other.png", "32");
    // Another theme also holds velmora-editor.png, but hicolor's picture must win.
    writeFile(icons + "Other/32x32/apps/velmora-editor.png", "not hicolor");
    // An absolute Icon value is used as is when the file exists; lost.desktop points at an absent
    // one and expects nothing.
    const std::string own = fx.scratch("pictures/mine.png");
    writeFile(own, "png");
    const std::string entries = fx.home() + "/.config/autostart/";
    writeFile(entries + "editor.desktop", "[Desktop Entry]\nName=Editor\nIcon=velmora-editor\nExec=editor\n");
    writeFile(entries + "withext.desktop", "[Desktop Entry]\nIcon=velmora-other.png\n");
    writeFile(entries + "own.desktop", "[Desktop Entry]\nIcon=" + own + "\n");
    writeFile(entries + "lost.desktop", "[Desktop Entry]\nIcon=/nowhere/lost.png\n");
    writeFile(entries + "none.desktop", "[Desktop Entry]\nName=None\n");

    // A bundle path, the same path with a trailing slash, and a path inside the bundle all expect
    // the same icon. A program path expects the icon named after its last component. A bare name
    // is looked up in the themes, and an empty subject finds nothing.
    struct Case {
        std::string subject;
        std::optional<std::string> file;
    } cases[] = {
        {notes, notes + "/Contents/Resources/NotesIcon.icns"},
        {notes + "/", notes + "/Contents/Resources/NotesIcon.icns"},
        {notes + "/Contents/MacOS/Notes", notes + "/Contents/Resources/NotesIcon.icns"},
        {paint, paint + "/Contents/Resources/Paint.png"},
        {bare, std::nullopt},
        {missing, std::nullopt},
        {escape, std::nullopt},
        {apps + "Absent.app", std::nullopt},
        {entries + "editor.desktop", icons + "hicolor/scalable/apps/velmora-editor.svg"},
        {entries + "withext.desktop", icons + "Other/32x32/apps/velmora-other.png"},
        {entries + "own.desktop", own},
        {entries + "lost.desktop", std::nullopt},
        {entries + "none.desktop", std::nullopt},
        {entries + "absent.desktop", std::nullopt},
        {"/usr/local/bin/velmora-editor", icons + "hicolor/scalable/apps/velmora-editor.svg"},
        {"velmora-other", icons + "Other/32x32/apps/velmora-other.png"},
        {"velmora-no-such-icon", std::nullopt},
        {"", std::nullopt},
    };
    // The subject is streamed so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(appIconFile(c.subject), c.file) << c.subject;
}
