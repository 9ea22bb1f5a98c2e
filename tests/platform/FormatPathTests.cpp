/*
 * Pins the text formatting and path helpers. Byte counts use decimal units with rounding, counts
 * are grouped by thousands, and the home folder is shortened to or expanded from '~' only at the
 * start of a path. Paths are normalized, and the application's folders are derived from the home
 * and created when asked for. The account home comes from the password database, a system root can
 * be set for tests, UUID text round-trips as version 4, and UTF-8 validation refuses malformed
 * sequences.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Format.h"
#include "platform/Places.h"
#include "platform/Utf8.h"
#include "platform/Uuid.h"
#include "tests/support/TestSupport.h"

using namespace velmora;

// Units step by 1000, not 1024: 1000 is 1 KB and 999'500 rounds up to 1 MB. The cases show whole
// KB, one decimal for MB and two for GB and up, with trailing zeros dropped, as 12 MB and 2 GB
// show.
TEST(Format, ByteCounts) {
    struct Case {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},
        {1'250'000, "1.3 MB"},
        {12'000'000, "12 MB"},
        {999'960'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {2'000'000'000, "2 GB"},
        {1'500'000'000'000, "1.5 TB"},
        {1'234'000'000'000'000, "1.23 PB"},
        {-2048, "-2 KB"},
    };
    for (auto& c : cases) EXPECT_EQ(format::bytes(c.bytes), c.text) << c.bytes;
    // Differs from bytes only at zero.
    EXPECT_EQ(format::bytesNonNumericZero(0), "Zero KB");
    EXPECT_EQ(format::bytesNonNumericZero(1), "1 byte");
}

TEST(Format, CountsAreGrouped) {
    EXPECT_EQ(format::count(0), "0");
    EXPECT_EQ(format::count(999), "999");
    EXPECT_EQ(format::count(1000), "1,000");
    EXPECT_EQ(format::count(12345678), "12,345,678");
    EXPECT_EQ(format::count(-1234), "-1,234");
    // The most negative value, whose magnitude has no positive int64, is still written in full.
    EXPECT_EQ(format::count(INT64_MIN), "-9,223,372,036,854,775,808");
}

TEST(Places, HomeShorteningTouchesOnlyALeadingHome) {
    const std::string home = "/home/ann";
    struct Case {
        const char* path;
        const char* shortened;
    } cases[] = {
        {"/home/ann", "~"},
        {"/home/ann/", "~/"},
        {"/home/ann/Library/Caches", "~/Library/Caches"},
        {"/home/anna/x", "/home/anna/x"},
        {"/backup/home/ann/x", "/backup/home/ann/x"},
        {"/home/ann/backup/home/ann/x", "~/backup/home/ann/x"},
        {"relative/home/ann", "relative/home/ann"},
    };
    // Home is replaced only at the start and only when it ends the path or is followed by '/', so
    // /home/anna is left alone.
    for (auto& c : cases) EXPECT_EQ(places::abbreviateHome(c.path, home), c.shortened) << c.path;
    // A home of "/" shortens nothing.
    EXPECT_EQ(places::abbreviateHome("/x", "/"), "/x");

    EXPECT_EQ(places::expandHome("~", home), home);
    EXPECT_EQ(places::expandHome("~/Library", home), "/home/ann/Library");
    // A ~ naming another account, or a ~ not at the start, is left as it is.
    EXPECT_EQ(places::expandHome("~other/x", home), "~other/x");
    EXPECT_EQ(places::expandHome("/a/~/b", home), "/a/~/b");
}

TEST(Places, PathHelpers) {
    EXPECT_EQ(places::standardizePath("/a//b/./c/../d/"), "/a/b/d");
    // Going up from the root stays at the root, and a trailing slash is dropped.
    EXPECT_EQ(places::standardizePath("/../.."), "/");
    EXPECT_EQ(places::standardizePath("/"), "/");
    EXPECT_EQ(places::lastComponent("/a/b/"), "b");
    EXPECT_EQ(places::lastComponent("/"), "");
    EXPECT_EQ(places::parentPath("/a"), "/");
    EXPECT_EQ(places::parentPath("/a/b"), "/a");
    // The slashes between the two parts collapse into one.
    EXPECT_EQ(places::joinPath("/a/", "/b"), "/a/b");
    EXPECT_EQ(places::joinPath("/", "b"), "/b");
}

TEST(Places, AppFoldersFollowTheHomeAndAreCreatedOnEveryUse) {
    test::TempDir dir;
    test::ScopedHome home(dir.path());
    // With the home set to the temporary folder, every application folder below is derived from
    // it.
    EXPECT_EQ(places::realHomeDirectory(), dir.path());
    EXPECT_EQ(places::userLibraryDirectory(), dir / "Library");
    auto support = places::applicationSupportDirectory();
    EXPECT_EQ(support, dir / ".local/share/Velmora");
    EXPECT_TRUE(std::filesystem::is_directory(support));
    // Removing the support folder and asking again recreates it, so callers need not create it
    // first.
    std::filesystem::remove_all(support);
    EXPECT_TRUE(std::filesystem::is_directory(places::applicationSupportDirectory()));
    EXPECT_EQ(places::cachesDirectory(), dir / ".cache/Velmora");
    EXPECT_EQ(places::logsDirectory(), dir / ".local/state/Velmora");
}

TEST(Places, AccountHomeComesFromThePasswordDatabase) {
    // The account's home wins over $HOME.
    std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", "/nonexistent-elsewhere", 1);
    passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(places::accountHomeDirectory(), places::standardizePath(pw->pw_dir));
    setenv("HOME", saved.c_str(), 1);
}

TEST(Places, SystemPathJoinsTheRoot) {
    EXPECT_EQ(places::systemPath("/Library/Caches"), "/Library/Caches");
    // The root is a global setting; resetting it to nullopt keeps later tests on the real paths.
    places::setSystemRootForTesting("/tmp/root");
    EXPECT_EQ(places::systemPath("/Library/Caches"), "/tmp/root/Library/Caches");
    places::setSystemRootForTesting(std::nullopt);
}

TEST(Uuid, TextRoundTripsAndIsVersion4) {
    auto u = Uuid::create();
    auto text = u.toString();
    ASSERT_EQ(text.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 holds the version digit.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), u);
    std::string lower = text;
    for (auto& ch : lower) ch = char(std::tolower(ch));
    // Lowercase text parses to the same value.
    EXPECT_EQ(Uuid::parse(lower), u);
    EXPECT_NE(Uuid::create(), u);
    // Refused forms include one digit short and a wrong separator.
    for (const char* bad :
         {"", "not-a-uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8xC36C-495A-93FC-0C247A3E6E5F"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    std::vector<Case> cases = {
        {"", true},
        {"plain ASCII", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true}, // two, three and four bytes
        {"\xf4\x8f\xbf\xbf", true},                          // U+10FFFF
        {"\xff\xfe", false},                                 // never in UTF-8
        {"\x80", false},                                     // a stray continuation byte
        {"\xc3", false},                                     // cut short at the end
        {"\xe2\x82", false},
        {"\xe2\x28\xa1", false}, // a continuation byte missing
        {"\xc0\xaf", false},     // over-long forms
        {"\xe0\x80\xaf", false},
        {"\xf0\x80\x80\xaf", false},
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
    };
    // PrintToString shows the bytes escaped when a case fails.
    for (auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}
