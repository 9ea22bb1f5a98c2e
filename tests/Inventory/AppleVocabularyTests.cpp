#include <gtest/gtest.h>

#include "Velmora/Inventory/AppleVocabulary.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

TEST(AppleVocabulary, CollectsWordsAndJudgesItems) {
    MacFixture fx;
    writeFile(fx.lib("Preferences/com.apple.dock.plist"), "x");
    writeFile(fx.lib("Preferences/com.vendor.app.plist"), "x");
    writeFile(fx.lib("Preferences/com.apple.xdöckx.plist"), "x");
    makeDirs(fx.lib("Containers/com.apple.Safari.SafeBrowsing"));
    makeDirs(fx.sys("/System/Library/Frameworks/CoreData.framework"));
    makeDirs(fx.sys("/System/Library/PrivateFrameworks/Quux.framework"));  // stem under five characters
    makeDirs(fx.sys("/System/Library/PrivateFrameworks/Other.FRAMEWORK")); // case-sensitive suffix
    writeFile(fx.sys("/usr/libexec/com.apple.xpc.launchd"), "x");
    auto v = appleVocabulary();
    EXPECT_EQ(std::set<std::string>(v.names.begin(), v.names.end()),
              (std::set<std::string>{"com.apple.dock", "com.apple.safari.safebrowsing", "com.apple.xpc.launchd",
                                     "com.apple.xdöckx"}));
    EXPECT_TRUE(v.tokens.count("com") && v.tokens.count("apple") && v.tokens.count("dock") && v.tokens.count("xpc"));
    EXPECT_EQ(v.frameworkPrefixes, (std::vector<std::string>{"coredata"}));

    makeDirs(fx.lib("Application Support/Vendor Folder"));
    writeFile(fx.lib("Application Support/Vendor Folder/com.apple.something"), "x");
    makeDirs(fx.lib("Application Support/Plain Folder"));
    struct Case {
        const char* item;
        bool apple;
    } cases[] = {
        {"Dock", true},             // token, although four characters
        {"com.apple.Safari", true}, // any case
        {"COM.APPLE.X", true},
        {"CoreData Tools", true}, // framework prefix
        {"Apple", true},
        {"COM", true},
        {"--..!!", false}, // empty key, no listing
        {"Safari", true},  // inside com.apple.safari.safebrowsing
        {"Dock2", false},
        {"Vendor Folder", true}, // holds a com.apple. entry
        {"Plain Folder", false},
        {"Quux Helper", false},
        // Keys keep letters of any script and count characters: "döck" has four (five bytes), too
        // few to be looked for inside names; punctuation such as "·" is dropped.
        {"Döck", false},
        {"Dock·", true},
    };
    for (auto& c : cases)
        EXPECT_EQ(isAppleOwned(fx.lib(std::string("Application Support/") + c.item), v), c.apple) << c.item;
}

TEST(AppleVocabulary, NoFoldersNoWords) {
    MacFixture fx;
    auto v = appleVocabulary();
    EXPECT_TRUE(v.tokens.empty() && v.names.empty() && v.frameworkPrefixes.empty());
    EXPECT_FALSE(isAppleOwned(fx.lib("Caches/Apple"), v));
    EXPECT_TRUE(isAppleOwned(fx.lib("Caches/com.apple.x"), v));
}
