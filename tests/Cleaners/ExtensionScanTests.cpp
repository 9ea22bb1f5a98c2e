// The extension scanner over Chromium-family and Firefox profiles of a macOS-like home and Linux.
#include <gtest/gtest.h>

#include "Velmora/Cleaners/BrowserExtensions.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Compared as a whole, so a mismatch in any of the four fields fails the expectation.
struct Row {
    std::string name, version, browser, folder;
    bool operator==(const Row&) const = default;
};
// Lets gtest print a Row readably in failure messages.
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.browser << "/" << r.name << " " << r.version << " @" << r.folder;
}

// The id is the extension's folder (or .xpi) path, so its last component is the Chromium id folder
// or the Firefox file name.
std::vector<Row> rows(const std::vector<BrowserExtension>& found) {
    std::vector<Row> out;
    for (auto& e : found) out.push_back({e.name, e.version, e.browserName, places::lastComponent(e.id)});
    return out;
}

void manifest(const std::string& versionFolder, const std::string& json) {
    writeFile(versionFolder + "/manifest.json", json);
}

} // namespace

// Compared character by character, "1.9" and "1.10" first differ at the third character, and '9'
// sorts after '1'.
TEST(ExtensionScanner, ChromiumManifestsVersionsLocalesAndProfiles) {
    MacFixture fx;
    const std::string chrome = fx.lib("Application Support/Google/Chrome/");
    // Plain string order picks 1.9.0_0 over 1.10.0_0.
    manifest(chrome + "Default/Extensions/aaa/1.10.0_0", R"({"name":"New","version":"1.10.0"})");
    manifest(chrome + "Default/Extensions/aaa/1.9.0_0", R"({"name":"Old","version":"1.9.0"})");
    // __MSG_ names: en before en_US before en_GB; keys compared ignoring case.
    const std::string msg = chrome + "Default/Extensions/bbb/2.0_0";
    manifest(msg, R"({"name":"__MSG_appName__","version":"2.0"})");
    writeFile(msg + "/_locales/en_US/messages.json", R"({"appName":{"message":"US Blocker"}})");
    writeFile(msg + "/_locales/en/messages.json", "\xEF\xBB\xBF"
                                                  R"({"appname":{"message":"Example Blocker"}})");
    // Here en lacks the key, so the lookup falls through to en_GB, matching "TITLE" ignoring case.
    const std::string gb = chrome + "Profile 12/Extensions/ccc/3_0";
    manifest(gb, R"({"name":"__MSG_title__","version":3})"); // not a string version: the folder's name
    writeFile(gb + "/_locales/en/messages.json", R"({"other":{"message":"x"}})");
    writeFile(gb + "/_locales/en_GB/messages.json", R"({"TITLE":{"message":"Colour Picker"}})");
    // A __MSG_ key that no locale defines falls back to the id folder's name.
    manifest(chrome + "Default/Extensions/ddd/1_0", R"({"name":"__MSG_nowhere__","version":"1"})");
    manifest(chrome + "Default/Extensions/eee/1_0", R"({"version":"1"})");    // no name: the id
    // With no version folder and no valid object manifest, fff and ggg are missing from the
    // result.
    makeDirs(chrome + "Default/Extensions/fff");                              // no version folder
    writeFile(chrome + "Default/Extensions/ggg/1_0/manifest.json", "[1, 2]"); // not an object
    // The Guest Profile and the Vivaldi "Other" folder are also not listed.
    manifest(chrome + "Guest Profile/Extensions/hhh/1_0", R"({"name":"Guest","version":"1"})");
    manifest(fx.lib("Application Support/Arc/User Data/Profile 1/Extensions/iii/1_0"),
             R"({"name":"alpha","version":"1"})");
    manifest(fx.lib("Application Support/Arc/User Data/Profile 1/Extensions/jjj/1_0"),
             R"({"name":"Beta","version":"1"})");
    manifest(fx.lib("Application Support/Vivaldi/Other/Extensions/kkk/1_0"), R"({"name":"Hidden","version":"1"})");

    auto found = scanBrowserExtensions(fx.library());
    // The expected rows are ordered by browser name, then by extension name ignoring case.
    EXPECT_EQ(rows(found), (std::vector<Row>{
                               {"alpha", "1", "Arc", "iii"},
                               {"Beta", "1", "Arc", "jjj"},
                               {"Colour Picker", "3_0", "Google Chrome", "ccc"},
                               {"ddd", "1", "Google Chrome", "ddd"},
                               {"eee", "1", "Google Chrome", "eee"},
                               {"Example Blocker", "2.0", "Google Chrome", "bbb"},
                               {"Old", "1.9.0", "Google Chrome", "aaa"},
                           }));
    ASSERT_FALSE(found.empty());
    // The first row is the Arc extension iii; its id is the id folder, not the version folder
    // inside it.
    EXPECT_EQ(found[0].browserBundleID, "company.thebrowser.Browser");
    EXPECT_GT(found[0].size, 0);
    EXPECT_EQ(found[0].id, fx.lib("Application Support/Arc/User Data/Profile 1/Extensions/iii"));
}

// Names come from `defaultLocale.name`, else the add-on id, else the .xpi file name. Entries
// without an id and non-object entries are skipped, and every Firefox version is shown as an em
// dash.
TEST(ExtensionScanner, FirefoxAddonsFromExtensionsJsonOnMacAndLinux) {
    MacFixture fx;
    const std::string mac = fx.lib("Application Support/Firefox/Profiles/p1.default/");
    writeFile(mac + "extensions.json",
              R"({"addons":[{"id":"ublock@example.org","defaultLocale":{"name":"uBlock Origin"}},
                            {"id":"plain@example.org"}, {"noid":1}, "junk"]})");
    writeFileOfSize(mac + "extensions/ublock@example.org.xpi", 3000);
    writeFileOfSize(mac + "extensions/plain@example.org.xpi", 3000);
    writeFileOfSize(mac + "extensions/sample-addon.xpi", 3000);
    // The Linux profile is reached through profiles.ini. Its broken extensions.json still lets the
    // .xpi be listed under its file name.
    const std::string linux = fx.home() + "/.mozilla/firefox/";
    writeFile(linux + "profiles.ini", "[Profile0]\nPath=x9.default-esr\nIsRelative=1\n");
    writeFile(linux + "x9.default-esr/extensions.json", "{broken");
    writeFileOfSize(linux + "x9.default-esr/extensions/{e2fda1a4}.xpi", 2000);

    auto found = scanBrowserExtensions(fx.library());
    EXPECT_EQ(rows(found), (std::vector<Row>{
                               {"plain@example.org", "\u2014", "Firefox", "plain@example.org.xpi"},
                               {"sample-addon", "\u2014", "Firefox", "sample-addon.xpi"},
                               {"uBlock Origin", "\u2014", "Firefox", "ublock@example.org.xpi"},
                               {"{e2fda1a4}", "\u2014", "Firefox", "{e2fda1a4}.xpi"},
                           }));
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].browserBundleID, "org.mozilla.firefox");
    // The macOS profile reports its bundle id, while the Linux profile reports a bare id.
    EXPECT_EQ(found[3].browserBundleID, "firefox");
}

// An empty home gives no rows. While a scope holds an already cancelled token, the scan also
// returns nothing, even though a manifest now exists.
TEST(ExtensionScanner, NothingInstalledAndACancelledScan) {
    MacFixture fx;
    EXPECT_TRUE(scanBrowserExtensions(fx.library()).empty());
    manifest(fx.lib("Application Support/Google/Chrome/Default/Extensions/aaa/1_0"), R"({"name":"A","version":"1"})");
    CancellationToken token;
    token.cancel();
    CancellationScope scope(token);
    EXPECT_TRUE(scanBrowserExtensions(fx.library()).empty());
}
