// The browser table's categories and the collector over a macOS-like home and the Linux rows.
#include <gtest/gtest.h>

#include "Velmora/Cleaners/BrowserData.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

using C = BrowserCategory;

// Every id passed here must be in the table, because the lookup's result is dereferenced without a
// check.
const BrowserSpec& row(const std::string& id) { return *BrowserSpec::byId(id); }

// Titles are kept in group order, so the comparisons below also check the order of the groups.
std::vector<std::string> titles(const std::vector<ScanGroup>& groups) {
    std::vector<std::string> out;
    for (auto& g : groups) out.push_back(g.title);
    return out;
}

} // namespace

// Only exact lowercase raw values parse: the singular "password", the capitalised "History" and
// the empty string all give nothing. Safari offers only history, cookies and cache, while Firefox
// offers all five categories.
TEST(BrowserCategories, OnlyTheFiveLowerCaseRawValuesAndSafariOffersNoSecrets) {
    struct Case {
        const char* raw;
        std::optional<C> expected;
    } cases[] = {{"history", C::history},
                 {"passwords", C::passwords},
                 {"password", std::nullopt},
                 {"History", std::nullopt},
                 {"", std::nullopt}};
    for (auto& c : cases) EXPECT_EQ(browserCategoryFromRaw(c.raw), c.expected) << c.raw;
    EXPECT_EQ(offeredCategories(BrowserEngine::safari), (std::vector<C>{C::history, C::cookies, C::cache}));
    EXPECT_EQ(offeredCategories(BrowserEngine::firefox).size(), 5u);
    EXPECT_TRUE(categoryInfo(C::autofill).isSensitive);
    EXPECT_STREQ(categoryInfo(C::passwords).title, "Saved Passwords");
    EXPECT_EQ(row("com.google.Chrome").name, "Google Chrome");
    EXPECT_EQ(row("com.microsoft.edgemac").name, "Microsoft Edge");
}

TEST(BrowserCollector, ChromiumProfilesCategoriesSharedCacheAndOrder) {
    MacFixture fx;
    const std::string data = fx.lib("Application Support/Google/Chrome/");
    writeFileOfSize(data + "Default/History", 8000);
    writeFile(data + "Default/History-journal", "");         // 0 bytes: still an item
    writeFileOfSize(data + "Default/Network/Cookies", 4000); // both cookie locations are tried
    writeFileOfSize(data + "Default/Cookies", 4000);
    writeFileOfSize(data + "Default/Login Data", 20000); // passwords not ticked
    writeFileOfSize(data + "Profile 1/History", 4000);
    writeFileOfSize(data + "Profile 12/GPUCache/data_0", 30000);
    writeFileOfSize(data + "System Profile/History", 4000); // not profiles
    writeFileOfSize(data + "Guest Profile/History", 4000);
    writeFileOfSize(data + "Profile/History", 4000);
    writeFileOfSize(fx.lib("Caches/Google/Chrome/Default/Cache/f"), 50000);

    // Passwords are not ticked, so Login Data must not appear even though it is the largest
    // profile file.
    auto groups = collectBrowserData(fx.library(), {row("com.google.Chrome")},
                                     {{"com.google.Chrome", {C::history, C::cookies, C::cache}}});
    // One browser with data yields one group, titled with the browser's name from the table.
    ASSERT_EQ(titles(groups), (std::vector<std::string>{"Google Chrome"}));
    EXPECT_EQ(groups[0].systemImage, "globe");
    auto rows = rowsBelow(fx.library(), groups[0].items);
    const std::string p = "Application Support/Google/Chrome/";
    // Largest first: the shared cache, then Profile 12's GPU cache; the empty journal last.
    EXPECT_EQ(rows.front(), (ItemRow{"Caches/Google/Chrome", RiskLevel::safe, "Cache \u2022 shared"}));
    EXPECT_EQ(rows[1], (ItemRow{p + "Profile 12/GPUCache", RiskLevel::safe, "Cache \u2022 Profile 12"}));
    EXPECT_EQ(rows.back(), (ItemRow{p + "Default/History-journal", RiskLevel::caution, "History \u2022 Default"}));
    // Once the ordering checks are done, sorting turns the rest into a plain set comparison. It
    // shows that both cookie locations are listed, that Profile 12's GPU cache counts as a single
    // folder item, and that "System Profile", "Guest Profile" and a bare "Profile" are not read as
    // profiles.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<ItemRow>{
                        {p + "Default/Cookies", RiskLevel::caution, "Cookies \u2022 Default"},
                        {p + "Default/History", RiskLevel::caution, "History \u2022 Default"},
                        {p + "Default/History-journal", RiskLevel::caution, "History \u2022 Default"},
                        {p + "Default/Network/Cookies", RiskLevel::caution, "Cookies \u2022 Default"},
                        {p + "Profile 1/History", RiskLevel::caution, "History \u2022 Profile 1"},
                        {p + "Profile 12/GPUCache", RiskLevel::safe, "Cache \u2022 Profile 12"},
                        {"Caches/Google/Chrome", RiskLevel::safe, "Cache \u2022 shared"},
                    }));
    // The zero-byte journal is still listed and, being empty, sorts last.
    EXPECT_EQ(groups[0].items.back().size, 0);
    // Item sizes never increase down the list.
    for (size_t i = 1; i < groups[0].items.size(); ++i) EXPECT_GE(groups[0].items[i - 1].size, groups[0].items[i].size);
}

// Edge has a shared cache but no profile folders, and still gets a group. Brave has history but an
// empty category set, so it gets none. Vivaldi has no folders at all, so it gets none either.
TEST(BrowserCollector, SharedCacheWithoutProfilesEmptySetsAndMissingBrowsers) {
    MacFixture fx;
    writeFileOfSize(fx.lib("Caches/Microsoft Edge/f"), 5000);
    writeFileOfSize(fx.lib("Application Support/BraveSoftware/Brave-Browser/Default/History"), 5000);
    std::vector<BrowserSpec> browsers = {row("com.microsoft.edgemac"), row("com.brave.Browser"),
                                         row("com.vivaldi.Vivaldi")};
    auto groups = collectBrowserData(fx.library(), browsers,
                                     {{"com.microsoft.edgemac", {C::cache}},
                                      {"com.brave.Browser", {}},
                                      {"com.vivaldi.Vivaldi", {C::history, C::cache}}});
    ASSERT_EQ(titles(groups), (std::vector<std::string>{"Microsoft Edge"}));
    EXPECT_EQ(rowsBelow(fx.library(), groups[0].items),
              (std::vector<ItemRow>{{"Caches/Microsoft Edge", RiskLevel::safe, "Cache \u2022 shared"}}));
    // An empty browser list, or an empty selection map, produces no groups.
    EXPECT_TRUE(collectBrowserData(fx.library(), {}, {{"com.microsoft.edgemac", {C::cache}}}).empty());
    EXPECT_TRUE(collectBrowserData(fx.library(), browsers, {}).empty());
}

// Cookies and logins exist but are not ticked, so they are absent. places.sqlite and its wal count
// as history and bookmarks with sensitive risk, favicons as plain history with caution, and form
// history as sensitive autofill.
TEST(BrowserCollector, FirefoxHistoryTakesBookmarksAsSensitiveAndCacheFromCaches) {
    MacFixture fx;
    const std::string profile = fx.lib("Application Support/Firefox/Profiles/ab12.default-release/");
    writeFileOfSize(profile + "places.sqlite", 9000);
    writeFileOfSize(profile + "places.sqlite-wal", 1000);
    writeFileOfSize(profile + "favicons.sqlite", 6000);
    writeFileOfSize(profile + "cookies.sqlite", 3000);
    writeFileOfSize(profile + "logins.json", 3000);
    writeFileOfSize(profile + "formhistory.sqlite", 3000);
    writeFileOfSize(fx.lib("Caches/Firefox/Profiles/ab12.default-release/cache2/x"), 40000);

    auto groups = collectBrowserData(fx.library(), {row("org.mozilla.firefox")},
                                     {{"org.mozilla.firefox", {C::history, C::cache, C::autofill}}});
    ASSERT_EQ(groups.size(), 1u);
    const std::string p = "Application Support/Firefox/Profiles/ab12.default-release/";
    // The comparison is exact and ordered, and the expected list puts the 1000-byte wal ahead of
    // the 3000-byte form history.
    EXPECT_EQ(
        rowsBelow(fx.library(), groups[0].items),
        (std::vector<ItemRow>{
            {"Caches/Firefox/Profiles/ab12.default-release", RiskLevel::safe, "Cache \u2022 ab12.default-release"},
            {p + "places.sqlite", RiskLevel::sensitive, "History & bookmarks \u2022 ab12.default-release"},
            {p + "favicons.sqlite", RiskLevel::caution, "History \u2022 ab12.default-release"},
            {p + "places.sqlite-wal", RiskLevel::sensitive, "History & bookmarks \u2022 ab12.default-release"},
            {p + "formhistory.sqlite", RiskLevel::sensitive, "Autofill \u2022 ab12.default-release"},
        }));
}

// The empty History.db-wal is skipped here, unlike Chromium's empty journal. The container cache
// is listed although no helper is used, passwords are ticked but Safari offers none, and Safari's
// details carry no profile suffix.
TEST(BrowserCollector, SafariSkipsEmptyFilesAndTestsContainersWithoutTheHelper) {
    MacFixture fx;
    writeFileOfSize(fx.lib("Safari/History.db"), 7000);
    writeFile(fx.lib("Safari/History.db-wal"), "");
    writeFileOfSize(fx.lib("Containers/com.apple.Safari/Data/Library/Caches/c"), 9000);
    auto groups = collectBrowserData(fx.library(), {row("com.apple.Safari")},
                                     {{"com.apple.Safari", {C::history, C::cache, C::passwords}}});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(rowsBelow(fx.library(), groups[0].items),
              (std::vector<ItemRow>{{"Containers/com.apple.Safari/Data/Library/Caches", RiskLevel::safe, "Cache"},
                                    {"Safari/History.db", RiskLevel::caution, "History"}}));
}

// A browser is offered when its folder exists: Arc by its User Data folder and the "firefox" row
// by ~/.mozilla/firefox. Safari is offered only when full disk access is granted.
TEST(BrowserCollector, OfferedBrowsersFollowTheirFoldersAndSafariFullDiskAccess) {
    MacFixture fx;
    makeDirs(fx.lib("Application Support/Arc/User Data"));
    makeDirs(fx.lib("Safari"));
    makeDirs(fx.home() + "/.mozilla/firefox");
    auto ids = [&](bool granted) {
        std::vector<std::string> out;
        for (auto& b : cleanableBrowsers(fx.library(), granted)) out.push_back(b.id);
        return out;
    };
    EXPECT_EQ(ids(false), (std::vector<std::string>{"company.thebrowser.Browser", "firefox"}));
    EXPECT_EQ(ids(true), (std::vector<std::string>{"company.thebrowser.Browser", "com.apple.Safari", "firefox"}));
}

// On Linux only profiles named in profiles.ini are read. The missing profile gives no rows and
// "Crash Reports" is ignored. Firefox's cache is looked up under ~/.cache/mozilla/firefox per
// profile, and Chromium's ~/.cache/chromium counts as one shared cache. Groups follow the order of
// the browser list, not of the selection map.
TEST(BrowserCollector, LinuxFirefoxProfilesComeFromProfilesIniAndChromiumFromConfig) {
    MacFixture fx;
    const std::string ff = fx.home() + "/.mozilla/firefox/";
    writeFile(ff + "profiles.ini", "[Install4F96D1932A9F858E]\nDefault=k3.default-esr\n\n"
                                   "[Profile0]\nName=default-esr\nIsRelative=1\nPath=k3.default-esr\n\n"
                                   "[Profile1]\nName=gone\nIsRelative=1\nPath=missing.profile\n\n"
                                   "[General]\nStartWithLastProfile=1\n");
    writeFileOfSize(ff + "k3.default-esr/cookies.sqlite", 5000);
    writeFileOfSize(ff + "Crash Reports/cookies.sqlite", 5000); // not a profile
    writeFileOfSize(fx.home() + "/.cache/mozilla/firefox/k3.default-esr/cache2/e", 9000);
    writeFileOfSize(fx.home() + "/.config/chromium/Default/Cookies", 3000);
    writeFileOfSize(fx.home() + "/.cache/chromium/Default/Cache/f", 12000);

    auto groups = collectBrowserData(fx.library(), {row("chromium"), row("firefox")},
                                     {{"firefox", {C::cookies, C::cache}}, {"chromium", {C::cookies, C::cache}}});
    ASSERT_EQ(titles(groups), (std::vector<std::string>{"Chromium", "Firefox"}));
    EXPECT_EQ(
        rowsBelow(fx.home(), groups[0].items),
        (std::vector<ItemRow>{{".cache/chromium", RiskLevel::safe, "Cache \u2022 shared"},
                              {".config/chromium/Default/Cookies", RiskLevel::caution, "Cookies \u2022 Default"}}));
    EXPECT_EQ(
        rowsBelow(fx.home(), groups[1].items),
        (std::vector<ItemRow>{
            {".cache/mozilla/firefox/k3.default-esr", RiskLevel::safe, "Cache \u2022 k3.default-esr"},
            {".mozilla/firefox/k3.default-esr/cookies.sqlite", RiskLevel::caution, "Cookies \u2022 k3.default-esr"}}));
}
