/*
 * Checks how split-view frame strings are parsed into numbers and when repairSplitViewState
 * deletes a stored frame key. It also checks that constructing VelmoraApp runs the repair before
 * any window exists. Each case gets a fresh AppHome, so values stored in the user defaults don't
 * carry over between cases.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Velmora/App/SplitViewRepair.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Shell/UserDefaults.h"
#include "platform/SystemLog.h"
#include "tests/App/AppFixture.h"

using namespace velmora;
using nlohmann::json;

// The cases show the parsing rules. Tokens are split on commas with surrounding whitespace
// ignored, and empty tokens are skipped. A token with trailing text ("12abc") or two numbers ("4
// 5") is dropped whole, hex and inf are read, and the braced form yields nothing.
TEST(SplitViewRepair, FrameStringsReadAsCLocaleNumbers) {
    struct Case {
        const char* frame;
        std::vector<double> numbers;
    } cases[] = {
        {"0.000000, 0.000000, 224.000000, 2000.000000, NO, NO", {0, 0, 224, 2000}},
        {"{{0, 0}, {224, 700}}", {}},
        {" 1e3 ,\t-2.5\t,,+7", {1000, -2.5, 7}},
        {"12abc, 3, 4 5, 6", {3, 6}},
        {"", {}},
        {"0x10, inf", {16, INFINITY}},
    };
    for (const auto& c : cases) EXPECT_EQ(frameNumbers(c.frame), c.numbers) << c.frame;
    // NaN is checked on its own, because NaN never compares equal and a vector comparison would
    // always fail.
    auto nan = frameNumbers("1, 2, 3, nan");
    ASSERT_EQ(nan.size(), 4u);
    EXPECT_TRUE(std::isnan(nan[3]));
}

// The height is the fourth number and must be strictly greater than the limit: 1200.5 against 1200
// goes, 1440 against 1440 stays. The key prefix is matched case by case. One string that is too
// tall is enough to remove the key. Fewer than four numbers, a bare string, a non-string element
// or a NaN height all leave the key alone.
TEST(SplitViewRepair, RemovesOnlyKeysWithAFrameTallerThanTheTallestScreen) {
    const std::string key = "NSSplitView Subview Frames main, SidebarNavigationSplitView";
    struct Case {
        const char* name;
        std::string key;
        json value;
        double limit;
        bool removed;
    } cases[] = {
        {"no screen: 1200 stays", key, json::array({"0, 0, 224, 1200"}), 1200, false},
        {"no screen: 1200.5 goes", key, json::array({"0, 0, 224, 1200.5"}), 1200, true},
        {"tallest screen 1440: 1440 stays", key, json::array({"0, 0, 224, 1440"}), 1440, false},
        {"tallest screen 1440: 1441 goes", key, json::array({"0, 0, 224, 1441"}), 1440, true},
        {"flags as words", key, json::array({"0.000000, 0.000000, 224.000000, 2000.000000, NO, NO"}), 1080, true},
        {"prefix in another case", "NSSplitview Subview Frames main", json::array({"0, 0, 224, 2000"}), 1080, false},
        {"only the second string too tall", key, json::array({"0, 0, 224, 700", "225, 0, 800, 5000"}), 1080, true},
        {"three numbers", key, json::array({"0, 0, 224"}), 1080, false},
        {"a single string, not an array", key, json("0, 0, 224, 5000"), 1080, false},
        {"an array with a number in it", key, json::array({"0, 0, 224, 5000", 3}), 1080, false},
        {"height not a number", key, json::array({"0, 0, 224, nan"}), 1080, false},
    };
    for (const auto& c : cases) {
        test::AppHome home;
        auto& defaults = UserDefaults::standard();
        defaults.set(c.key, c.value);
        // An unrelated flag that must survive shows the repair touches only the split-view keys.
        defaults.set("onboardingComplete", true);
        std::vector<std::string> logged;
        // The sink captures log lines during the repair only and is cleared before the assertions,
        // so a failing expectation never runs with it installed.
        setSystemLogSink([&](std::string_view line) { logged.emplace_back(line); });
        auto removed = repairSplitViewState(defaults, c.limit);
        setSystemLogSink(nullptr);
        EXPECT_EQ(!defaults.value(c.key).has_value(), c.removed) << c.name;
        EXPECT_TRUE(defaults.boolValue("onboardingComplete")) << c.name;
        if (c.removed) {
            EXPECT_EQ(removed, std::vector<std::string>{c.key}) << c.name;
            EXPECT_EQ(logged, std::vector<std::string>{"Velmora: removing poisoned split-view state " + c.key})
                << c.name;
        } else {
            EXPECT_TRUE(removed.empty() && logged.empty()) << c.name;
        }
    }
}

TEST(SplitViewRepair, RunsWhenTheAppStartsBeforeAnyWindow) {
    test::AppHome home;
    // The real tallest screen sets the limit so the test holds on any machine; std::to_string
    // writes six decimals, for example "1081.000000" goes and "1080.000000" stays.
    const double limit = tallestScreenHeight();
    UserDefaults::standard().set("NSSplitView Subview Frames tall",
                                 json::array({"0, 0, 224, " + std::to_string(limit + 1)}));
    UserDefaults::standard().set("NSSplitView Subview Frames fits",
                                 json::array({"0, 0, 224, " + std::to_string(limit)}));
    VelmoraApp app;
    EXPECT_FALSE(UserDefaults::standard().value("NSSplitView Subview Frames tall"));
    EXPECT_TRUE(UserDefaults::standard().value("NSSplitView Subview Frames fits"));
    // No window exists yet, so the repair must have run during construction.
    EXPECT_EQ(app.mainWindow().window(), nullptr);
}
