/*
 * Tests the launch agent scan: reading the user's LaunchAgents plists into LaunchAgentInfo
 * records, turning those whose program is missing into items, and collecting lower-cased names and
 * labels from user and system agent and daemon folders. Each test builds a library under
 * MacFixture, writes plists in XML or binary form and hands fx.library() to the scan. The last
 * test shows that a cancelled token made current by CancellationScope stops scanAll.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Velmora/Inventory/LaunchAgents.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;
using plist::Array;
using plist::Dictionary;

namespace {
// Keeps only the labels, in the scan's order, so one expectation checks the whole ordering.
std::vector<std::string> labels(const std::vector<LaunchAgentInfo>& agents) {
    std::vector<std::string> out;
    for (auto& a : agents) out.push_back(a.label);
    return out;
}
} // namespace

TEST(LaunchAgents, ReadsRecordsAndMarksMissingPrograms) {
    MacFixture fx;
    std::string present = fx.sys("/Library/Tools/present");
    writeFile(present, "x");
    writeFile(fx.home() + "/bin/tool", "x");
    auto agents = fx.lib("LaunchAgents/");
    fx.writePlist(agents + "beta.plist", Dictionary{{"Label", "beta"}, {"Program", "/nowhere/beta"}});
    fx.writePlist(agents + "Alpha.plist", Dictionary{{"Label", "Alpha"}, {"Program", "/Library/Tools/present"}},
                  plist::Format::binary);
    fx.writePlist(agents + "a2.plist",
                  Dictionary{{"Label", "alpha2"}, {"ProgramArguments", Array{"/nowhere/a2", "-x"}}});
    // An empty Program means no program, even with ProgramArguments.
    fx.writePlist(agents + "empty.plist",
                  Dictionary{{"Label", "empty"}, {"Program", ""}, {"ProgramArguments", Array{"/nowhere"}}});
    fx.writePlist(agents + "none.plist", Dictionary{{"Label", "none"}, {"ProgramArguments", Array{}}});
    // A Program of the wrong type falls back to ProgramArguments.
    fx.writePlist(agents + "typed.plist",
                  Dictionary{{"Label", "typed"}, {"Program", 7}, {"ProgramArguments", Array{"/nowhere/t"}}});
    fx.writePlist(agents + "home.plist", Dictionary{{"Label", "home"}, {"Program", "~/bin/tool"}, {"RunAtLoad", true}});
    fx.writePlist(agents + "homegone.plist", Dictionary{{"Label", "homegone"}, {"Program", "~/bin/gone"}});
    // A bare command name found on PATH is a program that exists.
    fx.writePlist(
        agents + "bare.plist",
        Dictionary{{"Label", "bare"}, {"Program", "sh"}, {"KeepAlive", Dictionary{{"SuccessfulExit", false}}}});
    // Without a Label the record takes the file stem as its label and the full plist path as its
    // id; a string KeepAlive leaves keepAlive false.
    fx.writePlist(agents + "nolabel.plist", Dictionary{{"Program", "/nowhere/n"}, {"KeepAlive", "yes"}});
    // The agent under the program's own label is left out of userAgents, though scanAll still
    // collects it.
    fx.writePlist(agents + "us.orlent.Velmora.mount-agent.plist",
                  Dictionary{{"Label", "us.orlent.Velmora.mount-agent"}, {"Program", "/nowhere/agent"}});
    // This file, the garbage text, the array root and the hidden file are all absent from the
    // result below.
    fx.writePlist(agents + "CAPS.PLIST", Dictionary{{"Label", "caps"}, {"Program", "/nowhere"}});
    writeFile(agents + "garbage.plist", "<plist><dict><key>Label");
    fx.writePlist(agents + "array.plist", Array{"x"});
    fx.writePlist(agents + ".hidden.plist", Dictionary{{"Label", "hidden"}, {"Program", "/nowhere"}});

    auto all = LaunchAgentInfo::userAgents(fx.library());
    // The five agents with missing programs come first and the rest follow, each group sorted by
    // label in byte order.
    EXPECT_EQ(labels(all), (std::vector<std::string>{"alpha2", "beta", "homegone", "nolabel", "typed", "Alpha", "bare",
                                                     "empty", "home", "none"}));
    auto find = [&](const std::string& label) {
        for (auto& a : all)
            if (a.label == label) return a;
        ADD_FAILURE() << label;
        return LaunchAgentInfo{};
    };
    // A non-empty string Program wins; a Program of another type falls back to the first
    // ProgramArguments entry; an empty string Program or empty arguments give '(no program)',
    // which is not broken.
    EXPECT_EQ(find("alpha2").program, "/nowhere/a2");
    EXPECT_EQ(find("empty").program, "(no program)");
    EXPECT_FALSE(find("empty").broken);
    EXPECT_EQ(find("none").program, "(no program)");
    EXPECT_EQ(find("typed").program, "/nowhere/t");
    // A '~/' path is resolved under the fixture home, so 'home' exists and 'homegone' is broken.
    EXPECT_TRUE(find("home").runAtLoad);
    EXPECT_FALSE(find("home").broken);
    EXPECT_TRUE(find("homegone").broken);
    // A dictionary KeepAlive counts as keep-alive, and 'sh' is found on PATH.
    EXPECT_TRUE(find("bare").keepAlive);
    EXPECT_FALSE(find("bare").broken);
    EXPECT_FALSE(find("nolabel").keepAlive);
    EXPECT_EQ(find("nolabel").id, agents + "nolabel.plist");

    // Only the five broken user agents become items, with a2.plist first, caution risk, a fixed
    // detail text and the plist's positive size.
    auto items = brokenLaunchAgentItems(fx.library());
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].path, agents + "a2.plist");
    EXPECT_EQ(items[0].risk, RiskLevel::caution);
    EXPECT_EQ(items[0].detail, "Launch agent — program missing");
    EXPECT_GT(items[0].size, 0);
}

TEST(LaunchAgents, ScanAllCollectsNamesAndLabels) {
    MacFixture fx;
    fx.writePlist(fx.lib("LaunchAgents/com.Vendor.Agent.plist"), Dictionary{{"Label", "com.vendor.agent"}});
    fx.writePlist(fx.lib("LaunchAgents/us.orlent.Velmora.mount-agent.plist"),
                  Dictionary{{"Label", "us.orlent.Velmora.mount-agent"}});
    // scanAll adds each readable plist's lower-cased stem and label, only the stem of an
    // unreadable one, and skips an upper-case '.PLIST' name.
    fx.writePlist(fx.sys("/Library/LaunchAgents/file-name.plist"), Dictionary{{"Label", "Other.Label"}});
    writeFile(fx.sys("/Library/LaunchDaemons/com.broken.daemon.plist"), "garbage");
    fx.writePlist(fx.sys("/Library/LaunchDaemons/IGNORED.PLIST"), Dictionary{{"Label", "ignored"}});
    auto set = LaunchAgentInfo::scanAll(fx.library());
    EXPECT_EQ(set, (std::unordered_set<std::string>{"com.vendor.agent", "us.orlent.velmora.mount-agent", "file-name",
                                                    "other.label", "com.broken.daemon"}));
    // System agents and daemons never become broken items.
    EXPECT_TRUE(brokenLaunchAgentItems(fx.library()).empty());
}

TEST(LaunchAgents, ScanAllStopsWhenCancelled) {
    MacFixture fx;
    for (int i = 0; i < 5; ++i) fx.writePlist(fx.lib("LaunchAgents/a" + std::to_string(i) + ".plist"), Dictionary{});
    CancellationToken token;
    // The token is cancelled before the scope makes it current, so scanAll returns an empty set
    // although five agents exist.
    token.cancel();
    CancellationScope scope(token);
    EXPECT_TRUE(LaunchAgentInfo::scanAll(fx.library()).empty());
}
