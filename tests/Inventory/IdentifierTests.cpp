/*
 * Tests of the string helpers that recognise reverse-DNS identifiers, bundle identifiers inside
 * file names, team and group prefixes, vendor prefixes and name tokens, plus the reader of a
 * container's metadata plist. Most tests are tables of inputs and expected outputs run through one
 * function. Only the container test touches files, rewriting the metadata plist through MacFixture
 * before each call.
 */
#include <gtest/gtest.h>

#include "Velmora/Inventory/Identifiers.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;

// A first part of one or seven letters, or one holding a digit, fails, while three or six letters
// pass in any script; 'com..vendor' passes with 2, and a count of 0 lets 'com.vendor.app' through.
TEST(Identifiers, ReverseDNSShape) {
    struct Case {
        const char* name;
        size_t parts;
        bool shape;
    } cases[] = {
        {"com.vendor.app", 3, true},      {"c.vendor.app", 3, false},
        {"company.vendor.app", 3, false}, {"co1.vendor.app", 3, false},
        {"com.vendor", 3, false},         {"com.vendor", 2, true},
        {"com..vendor", 2, true},         {"", 0, false},
        {"abcdef.x.y", 3, true},          {"дом.vendor.app", 3, true},
        {"com.vendor.app", 0, true},
    };
    for (auto& c : cases) EXPECT_EQ(hasReverseDNSShape(c.name, c.parts), c.shape) << c.name << " " << c.parts;
}

// A ten-character upper-case team prefix with a digit is skipped, so two parts are then enough;
// without one, 'com.vendor' is rejected. '.plist' is removed before '.savedState', so
// 'plist.savedState' keeps '.plist'.
TEST(Identifiers, BundleIDFromFileName) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
    } cases[] = {
        {"ABCDE12345.com.vendor.plist", "com.vendor"},
        {"com.vendor.app.savedState", "com.vendor.app"},
        {"com.vendor.app.savedState.plist", "com.vendor.app"},
        {"com.Vendor.App.binarycookies", "com.Vendor.App"},
        {"com.vendor.plist", std::nullopt},
        {"abcde12345.com.vendor", std::nullopt},
        {"ABCDEFGHIJ.com.vendor", std::nullopt}, // a team prefix has a digit
        {"ABCDE1234.com.vendor", std::nullopt},  // and ten characters
        {"ABCDE12345.", std::nullopt},
        {"ABCDE12345.x", std::nullopt},
        {"Preferences", std::nullopt},
        {"My App", std::nullopt},
        {"com.vendor.app.plist.savedState", "com.vendor.app.plist"},
    };
    for (auto& c : cases) EXPECT_EQ(bundleIDFromFileName(c.name), c.id) << c.name;
}

// Ten upper-case letters or digits, counted as characters and not bytes, must be followed by a dot
// and more text.
TEST(Identifiers, TeamPrefixRemainder) {
    EXPECT_EQ(teamPrefixRemainder("A1B2C3D4E5.group.x"), "group.x");
    EXPECT_EQ(teamPrefixRemainder("A1B2C3D4E5"), std::nullopt);
    EXPECT_EQ(teamPrefixRemainder("A1B2C3D4e5.x"), std::nullopt);
    // Upper-case letters of other scripts count as upper-case letters.
    EXPECT_EQ(teamPrefixRemainder("ÄÖÜ1234567.x"), "x");
}

// Case is ignored, and 'com.apple' must stand as whole dotted parts anywhere in the name, so
// 'com.applesoft' and 'comapple' fail.
TEST(Identifiers, AppleIdentifiers) {
    for (auto* yes : {"COM.APPLE", "com.apple", "com.apple.Safari", "group.com.apple.notes", "X.com.apple.y"})
        EXPECT_TRUE(isAppleIdentifier(yes)) << yes;
    for (auto* no : {"com.applesoft.tool", "com.apples", "org.apple.x", "comapple.x"})
        EXPECT_FALSE(isAppleIdentifier(no)) << no;
}

// A leading 'group.' or 'groups.' in any case is removed; an empty remainder or a single leftover
// part gives nullopt, and other names pass through unchanged.
TEST(Identifiers, StripGroupPrefix) {
    struct Case {
        const char* name;
        std::optional<std::string> out;
    } cases[] = {
        {"Group.com.Vendor", "com.Vendor"}, {"group.x", std::nullopt}, {"com.vendor.app", "com.vendor.app"},
        {"GROUPS.com.v", "com.v"},          {"groups.", std::nullopt}, {"grouping.com.v", "grouping.com.v"},
    };
    for (auto& c : cases) EXPECT_EQ(stripGroupPrefix(c.name), c.out) << c.name;
}

// An identifier counts as claimed when it equals, extends, prefixes or shares its first two parts
// with an installed one, or when an installed name with its spaces removed holds its last part.
TEST(Identifiers, UnclaimedIdentifier) {
    StringSet ids{"com.vendor.editor"};
    StringSet names{"photo sync", "abc app"};
    struct Case {
        const char* id;
        bool unclaimed;
    } cases[] = {
        {"com.vendor.editor", false},
        {"com.vendor.updater", false}, // shares the first two parts
        {"com.vendor", false},         // a dotted prefix of an installed identifier
        {"com.vendor.editor.helper", false},
        {"org.other.photosync", false}, // "Photo Sync" without spaces holds it
        {"org.other.abc", true},        // too short to be looked for in names
        {"org.other.thing", true},
    };
    for (auto& c : cases) EXPECT_EQ(isUnclaimedIdentifier(c.id, ids, names), c.unclaimed) << c.id;
}

TEST(Identifiers, SharesVendorPrefix) {
    EXPECT_TRUE(sharesVendorPrefix("com.vendor.one", "com.vendor.two"));
    EXPECT_FALSE(sharesVendorPrefix("com.vendor", "com.other"));
    // Each side needs at least two parts, so 'com' shares nothing even with itself.
    EXPECT_FALSE(sharesVendorPrefix("com", "com"));
}

TEST(Identifiers, NameTokens) {
    // Words are split on spaces, dots and hyphens and lower-cased; short words and '2' go, and so
    // do 'photo', 'data' and 'cache' despite their length.
    EXPECT_EQ(nameTokens("Acme Photo-Tool 2"), (std::unordered_set<std::string>{"acme", "tool"}));
    EXPECT_EQ(nameTokens("com.example.Widget"), (std::unordered_set<std::string>{"example", "widget"}));
    EXPECT_TRUE(nameTokens("App Data Cache").empty());
    EXPECT_EQ(nameTokens("Ärzte-Büro"), (std::unordered_set<std::string>{"ärzte", "büro"}));
}

// Only a dictionary whose MCMMetadataIdentifier is a non-empty string yields an owner; an empty
// string, a number, an array root, text that is not a plist and a missing folder all give nullopt.
TEST(Identifiers, ContainerOwnerIdentifier) {
    velmora::test::MacFixture fx;
    std::string folder = fx.lib("Containers/X");
    struct Case {
        plist::Value metadata;
        std::optional<std::string> owner;
    } cases[] = {
        {plist::Dictionary{{"MCMMetadataIdentifier", "com.vendor.app"}}, "com.vendor.app"},
        {plist::Dictionary{{"MCMMetadataIdentifier", ""}}, std::nullopt},
        {plist::Dictionary{{"MCMMetadataIdentifier", 5}}, std::nullopt},
        {plist::Array{plist::Value("com.vendor.app")}, std::nullopt},
    };
    for (auto& c : cases) {
        // Every case overwrites the same metadata file, in binary plist form.
        fx.writePlist(folder + "/.com.apple.containermanagerd.metadata.plist", c.metadata, plist::Format::binary);
        EXPECT_EQ(containerOwnerIdentifier(folder), c.owner);
    }
    velmora::test::writeFile(folder + "/.com.apple.containermanagerd.metadata.plist", "not a plist");
    EXPECT_EQ(containerOwnerIdentifier(folder), std::nullopt);
    EXPECT_EQ(containerOwnerIdentifier(fx.lib("Containers/missing")), std::nullopt);
}
