/*
 * Tests relatedFilesForApp, which collects the Library entries of one application from its bundle
 * identifier, name and team identifier, each with a risk level and a label. The cases cover which
 * spellings match and which near misses do not, largest-first ordering, names that could escape
 * the Library or claim shared folders, one folder matched twice, and a file whose immutable flag
 * keeps it out. Results are compared as Library-relative rows built by rowsBelow.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Velmora/Inventory/RelatedFiles.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {
using Row = ItemRow;

// Sets or clears the Linux immutable attribute by reading the inode flags, changing that one bit
// and writing them back. It returns false when the file cannot be opened or either ioctl fails, as
// on file systems without the flag or without the privilege to change it; once opened, the
// descriptor is closed on every path.
bool setImmutable(const std::string& path, bool on) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}
} // namespace

TEST(RelatedFiles, FindsEveryPlaceOfAnApplication) {
    MacFixture fx;
    auto L = [&](const std::string& rel) { return fx.lib(rel); };
    writeFileOfSize(L("Application Support/com.vendor.app/db"), 90000);
    writeFileOfSize(L("Caches/com.vendor.app/c"), 80000);
    writeFile(L("Preferences/com.vendor.app.plist"), ""); // 0 bytes: last
    writeFileOfSize(L("Saved Application State/com.vendor.app.savedState/w"), 10000);
    writeFileOfSize(L("HTTPStorages/com.vendor.app.binarycookies"), 10000);
    writeFileOfSize(L("WebKit/com.vendor.app/w"), 10000);
    writeFileOfSize(L("LaunchAgents/com.vendor.app.plist"), 10000);
    writeFileOfSize(L("Cookies/com.vendor.app.binarycookies"), 10000);
    writeFileOfSize(L("Application Support/My App/x"), 70000);
    writeFileOfSize(L("Logs/My App/x"), 10000);
    writeFileOfSize(L("Containers/com.vendor.app.agent/x"), 60000);
    // Identifier matching ignores case, while com.vendor.application on the next line is left out:
    // sharing the identifier's text is not enough without a dot or the end of the name after it.
    writeFileOfSize(L("Containers/COM.VENDOR.APP/x"), 50000);
    writeFileOfSize(L("Containers/com.vendor.application/x"), 50000);
    // A Containers entry prefixed by the team identifier is offered when the bundle identifier is
    // given; the lowercase team prefix of the first group container matches too, and group.other
    // matches nothing.
    writeFileOfSize(L("Containers/ABCDE12345.tool/x"), 40000);
    writeFileOfSize(L("Application Scripts/com.vendor.app/x"), 30000);
    writeFileOfSize(L("Group Containers/abcde12345.shared/x"), 20000);
    writeFileOfSize(L("Group Containers/group.com.vendor.app/x"), 20000);
    writeFileOfSize(L("Group Containers/group.other/x"), 20000);
    writeFileOfSize(L("Logs/DiagnosticReports/My App-2024-01-01.ips"), 10000);
    writeFileOfSize(L("Logs/DiagnosticReports/my_app-2024.ips"), 10000);
    // "MyApp" without the space is not taken as a crash report of "My App", while "my_app" with an
    // underscore and other case is.
    writeFileOfSize(L("Logs/DiagnosticReports/MyApp-2024.ips"), 10000);
    writeFileOfSize(L("Application Support/CrashReporter/My App_2024.plist"), 10000);
    writeFileOfSize(L("Logs/AppAnalytics/com.vendor.app.1"), 10000);
    // This name shares its start with the identifier but continues without a dot, so it is not
    // offered.
    writeFileOfSize(L("Logs/AppAnalytics/com.vendor.apple"), 10000);

    auto items = relatedFilesForApp(fx.library(), "com.vendor.app", "My App", "ABCDE12345");
    auto rows = rowsBelow(fx.library(), items);
    // Largest first; equal sizes keep the order found.
    std::vector<Row> expected = {
        {"Application Support/com.vendor.app", RiskLevel::safe, "Application Support"},
        {"Caches/com.vendor.app", RiskLevel::safe, "Cache"},
        {"Application Support/My App", RiskLevel::safe, "Application Support"},
        {"Containers/com.vendor.app.agent", RiskLevel::caution, "App data"},
        {"Containers/COM.VENDOR.APP", RiskLevel::caution, "App data"},
        {"Containers/ABCDE12345.tool", RiskLevel::caution, "App data"},
        {"Application Scripts/com.vendor.app", RiskLevel::caution, "Scripting folder"},
        {"Group Containers/abcde12345.shared", RiskLevel::caution, "Shared app data"},
        {"Group Containers/group.com.vendor.app", RiskLevel::caution, "Shared app data"},
        {"Saved Application State/com.vendor.app.savedState", RiskLevel::safe, "Saved window state"},
        {"HTTPStorages/com.vendor.app.binarycookies", RiskLevel::safe, "Cookies"},
        {"WebKit/com.vendor.app", RiskLevel::safe, "Web data"},
        {"LaunchAgents/com.vendor.app.plist", RiskLevel::caution, "Login item"},
        {"Cookies/com.vendor.app.binarycookies", RiskLevel::safe, "Cookies"},
        {"Logs/My App", RiskLevel::safe, "Logs"},
        {"Logs/DiagnosticReports/My App-2024-01-01.ips", RiskLevel::safe, "Crash report"},
        {"Logs/DiagnosticReports/my_app-2024.ips", RiskLevel::safe, "Crash report"},
        {"Application Support/CrashReporter/My App_2024.plist", RiskLevel::safe, "Crash report"},
        {"Logs/AppAnalytics/com.vendor.app.1", RiskLevel::safe, "Analytics log"},
        {"Preferences/com.vendor.app.plist", RiskLevel::safe, "Settings"},
    };
    // The two containers and the two group containers come in listing order.
    auto sorted = [](std::vector<Row> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // Compared as sorted lists because entries of equal size, such as the two 50000-byte
    // containers, appear in directory listing order; beyond that, order is checked only at both
    // ends and by size.
    EXPECT_EQ(sorted(rows), sorted(expected));
    // ASSERT stops the test before front() and back() are read if the lengths differ, for example
    // when nothing is found.
    ASSERT_EQ(rows.size(), expected.size());
    EXPECT_EQ(rows.front(), expected.front());
    EXPECT_EQ(rows.back(), expected.back());
    // Sizes come from items, since rows carry no size; each must be no larger than the one before
    // it.
    for (size_t k = 1; k < items.size(); ++k) EXPECT_GE(items[k - 1].size, items[k].size);
}

// Without a bundle identifier, only matches by name and team remain: com.vendor.tool and the
// team-prefixed Containers entry are not offered, though the team-prefixed group container still
// is.
TEST(RelatedFiles, WithoutBundleIdentifier) {
    MacFixture fx;
    writeFileOfSize(fx.lib("Caches/Tool/x"), 5000);
    writeFileOfSize(fx.lib("Caches/com.vendor.tool/x"), 5000);
    writeFileOfSize(fx.lib("Group Containers/ABCDE12345.group/x"), 5000);
    writeFileOfSize(fx.lib("Containers/ABCDE12345.tool/x"), 5000);
    writeFileOfSize(fx.lib("Logs/DiagnosticReports/Tool-1.ips"), 5000);
    auto rows = rowsBelow(fx.library(), relatedFilesForApp(fx.library(), std::nullopt, "Tool", "ABCDE12345"));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<Row>{{"Caches/Tool", RiskLevel::safe, "Cache"},
                                      {"Group Containers/ABCDE12345.group", RiskLevel::caution, "Shared app data"},
                                      {"Logs/DiagnosticReports/Tool-1.ips", RiskLevel::safe, "Crash report"}}));
}

TEST(RelatedFiles, HostileNamesNeverOfferWholeFolders) {
    MacFixture fx;
    writeFileOfSize(fx.lib("Caches/com.vendor.app/x"), 5000);
    writeFileOfSize(fx.lib("Application Support/Other/x"), 5000);
    writeFileOfSize(fx.lib("Logs/.hidden"), 5000);
    writeFileOfSize(fx.lib("Containers/.metadata/x"), 5000);
    writeFileOfSize(fx.lib("Group Containers/.x/x"), 5000);
    writeFileOfSize(fx.lib("Logs/DiagnosticReports/-x.ips"), 5000);
    // Folders that hold every application's files are searched entry by entry, never offered whole.
    writeFileOfSize(fx.lib("Application Support/CrashReporter/Other_2024.plist"), 5000);
    writeFileOfSize(fx.lib("Logs/AppAnalytics/com.other.app"), 5000);
    // Empty, dot, traversal and root names, and the names of folders shared by all applications:
    // none may yield any item, although the Library holds hidden entries and other apps' files
    // that such a name could reach.
    struct Case {
        std::optional<std::string> id;
        std::string name;
    } cases[] = {
        {"", ""},
        {"..", ".."},
        {".", "."},
        {"../..", "../.."},
        {"../../..", "a/../.."},
        {"x/../..", "/"},
        {std::nullopt, "DiagnosticReports"},
        {std::nullopt, "CrashReporter"},
        {std::nullopt, "AppAnalytics"},
        {"CrashReporter", "Tool"},
    };
    for (auto& c : cases) {
        auto items = relatedFilesForApp(fx.library(), c.id, c.name, std::nullopt);
        // ADD_FAILURE records each offered path and keeps going, so one run lists every case that
        // leaked.
        for (auto& i : items) ADD_FAILURE() << "offered " << i.path << " for " << c.name;
    }
}

TEST(RelatedFiles, SamePlaceTwiceAndProtectedPlaces) {
    MacFixture fx;
    // Name and identifier are the same: the folder is reported once, with the first label.
    writeFileOfSize(fx.lib("Caches/com.vendor.app/x"), 5000);
    // Identifier and name are equal, so both searches reach the same cache folder, and it must
    // appear once.
    auto rows =
        rowsBelow(fx.library(), relatedFilesForApp(fx.library(), "com.vendor.app", "com.vendor.app", std::nullopt));
    EXPECT_EQ(rows, (std::vector<Row>{{"Caches/com.vendor.app", RiskLevel::safe, "Cache"}}));

    std::string locked = fx.lib("Preferences/com.vendor.app.plist");
    writeFile(locked, "x");
    // Skipped where the flag cannot be set, for example without the privilege the ioctl needs.
    if (!setImmutable(locked, true)) GTEST_SKIP() << "this file system has no immutable flag";
    auto items = relatedFilesForApp(fx.library(), "com.vendor.app", "App", std::nullopt);
    // Cleared before the checks so the temporary folder can be removed when the fixture ends,
    // since an immutable file cannot be deleted.
    setImmutable(locked, false);
    for (auto& i : items) EXPECT_NE(i.path, locked);
    // Only the cache folder remains, so a count of one also proves that nothing else took the
    // locked file's place.
    EXPECT_EQ(items.size(), 1u);
}
