/*
 * Tests UserDefaults with ScopedHome pointing the home folder at a temporary one, so each test
 * reads and writes its own defaults file. UserDefaults::standard() answers for the home in force
 * at the call: values set under one home are absent under another and back again under the first.
 * The tests cover reloads, type mismatches reading as missing, the change signal, and files that
 * do not decode, which are set aside instead of overwritten.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Velmora/Shell/UserDefaults.h"
#include "platform/FileOps.h"
#include "tests/support/TestSupport.h"

using namespace velmora;

TEST(UserDefaults, ValuesSurviveAReload) {
    test::TempDir home;
    {
        test::ScopedHome scoped(home.path());
        auto& d = UserDefaults::standard();
        // Stores a bool, a string and an array, so each JSON kind has to survive the reload.
        d.set("onboardingComplete", true);
        d.set("debugStartPage", "auditLog");
        d.set("NSSplitView Subview Frames x", nlohmann::json::array({"0, 0, 224, 700, NO, NO"}));
    }
    test::TempDir other;
    {
        test::ScopedHome scoped(other.path());
        // A different home has its own file, so nothing set above shows here.
        EXPECT_FALSE(UserDefaults::standard().boolValue("onboardingComplete"));
    }
    test::ScopedHome scoped(home.path());
    auto& d = UserDefaults::standard();
    EXPECT_TRUE(d.boolValue("onboardingComplete"));
    EXPECT_EQ(d.string("debugStartPage"), "auditLog");
    EXPECT_EQ(d.value("NSSplitView Subview Frames x")->at(0), "0, 0, 224, 700, NO, NO");
}

TEST(UserDefaults, WrongTypesReadAsMissing) {
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    auto& d = UserDefaults::standard();
    // The values are stored with types other than the ones the readers below expect: a string for
    // a bool and a number for a string.
    d.set("debugTour", "yes");
    d.set("debugStartPage", 3);
    EXPECT_FALSE(d.boolValue("debugTour"));
    EXPECT_FALSE(d.string("debugStartPage"));
    // A key that was never set also reads as missing.
    EXPECT_FALSE(d.boolValue("never set"));
}

TEST(UserDefaults, ChangeSignalOnlyForRealChanges) {
    test::TempDir home;
    test::ScopedHome scoped(home.path());
    auto& d = UserDefaults::standard();
    int changes = 0;
    auto c = QObject::connect(&d, &UserDefaults::changed, [&] { ++changes; });
    d.set("onboardingComplete", true);
    // Setting the same value again and removing a key that is already absent are not changes. That
    // leaves two signals: the first set and the first remove.
    d.set("onboardingComplete", true);
    d.remove("onboardingComplete");
    d.remove("onboardingComplete");
    QObject::disconnect(c);
    EXPECT_EQ(changes, 2);
}

TEST(UserDefaults, UndecodableFileIsSetAsideNotOverwritten) {
    test::TempDir home;
    std::string path;
    {
        test::ScopedHome scoped(home.path());
        // filePath depends on the home in force, so it is computed inside the scope and reused
        // outside it.
        path = UserDefaults::filePath();
    }
    test::writeFile(path, "{not json");
    test::ScopedHome scoped(home.path());
    auto& d = UserDefaults::standard();
    EXPECT_FALSE(d.boolValue("onboardingComplete"));
    // The write happens after reading an undecodable file, so this is when the bad file must be
    // moved aside instead of overwritten.
    d.set("onboardingComplete", true);
    int asides = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        asides += e.path().filename().string().starts_with("defaults.json.unreadable-");
    EXPECT_EQ(asides, 1);
}

// Reading such a file once crashed every start of the app, before it could be set aside.
TEST(UserDefaults, DeeplyNestedFileIsSetAside) {
    // Covers a million balanced brackets (`closed`) and the same depth left unclosed.
    for (bool closed : {true, false}) {
        test::TempDir home;
        std::string path;
        {
            test::ScopedHome scoped(home.path());
            path = UserDefaults::filePath();
        }
        const size_t depth = 1'000'000;
        test::writeFile(path, "{\"a\":" + std::string(depth, '[') + (closed ? std::string(depth, ']') + "}" : ""));
        test::ScopedHome scoped(home.path());
        auto& d = UserDefaults::standard();
        EXPECT_TRUE(d.dictionaryRepresentation().empty());
        // The bad file is no longer at its path; existsNoFollow checks the path itself without
        // following a link.
        EXPECT_FALSE(fileops::existsNoFollow(path));
        d.set("onboardingComplete", true);
        // The new file holds only the new key, written compactly.
        EXPECT_EQ(fileops::readFile(path), R"({"onboardingComplete":true})");
    }
}
