#include <gtest/gtest.h>

#include <unistd.h>

#include "Velmora/Inventory/OlderCopies.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

using Reports = std::vector<std::pair<std::string, std::string>>;

TEST(OlderCopies, TrailingNumberAndEmptyFolder) {
    EXPECT_EQ(trailingNumber("Tool 3"), 3);
    EXPECT_EQ(trailingNumber("Tool-v04"), 4);
    EXPECT_EQ(trailingNumber("Tool"), std::nullopt);
    EXPECT_EQ(trailingNumber("Tool 99999999999999999999"), std::nullopt);
    TempDir dir;
    makeDirs(dir / "empty");
    writeFile(dir / "dsstore/.DS_Store", "x");
    writeFile(dir / "full/.hidden", "x");
    symlink((dir / "empty").c_str(), (dir / "link").c_str());
    EXPECT_TRUE(isEmptyFolder(dir / "empty"));
    EXPECT_TRUE(isEmptyFolder(dir / "dsstore"));
    EXPECT_FALSE(isEmptyFolder(dir / "full"));
    EXPECT_FALSE(isEmptyFolder(dir / "link"));
    EXPECT_FALSE(isEmptyFolder(dir / "missing"));
}

TEST(OlderCopies, ReportsSupersededAndUninstalledSiblings) {
    MacFixture fx;
    std::string sys = fx.sys("/Library/Application Support/");
    std::string user = fx.lib("Application Support/");
    // Empty Tool 2 is superseded by Tool-v4; Tool 3 and Tool_1 hold files, so they stay.
    makeDirs(sys + "Acme/Tool 2");
    writeFile(sys + "Acme/Tool 3/data", "x");
    writeFile(sys + "Acme/Tool_1/data", "x");
    makeDirs(sys + "Acme/Tool-v4");
    makeDirs(sys + "Acme/ToolV5"); // base "toolv": a group of its own
    // An installed identifier names Studio3: its siblings are reported whatever they hold.
    writeFile(user + "Maker/Studio2/data", "x");
    makeDirs(user + "Maker/Studio3");
    makeDirs(user + "Maker/Studio 1");
    // A lone numbered folder, digits too long to parse, an empty one reached by a link, Apple's.
    makeDirs(user + "Solo/Thing 2");
    makeDirs(user + "Long/App 99999999999999999999");
    makeDirs(user + "Long/App 99999999999999999998");
    makeDirs(fx.scratch("real-empty"));
    writeFile(user + "Linked/Kit 9/x", "x");
    symlink(fx.scratch("real-empty").c_str(), (user + "Linked/Kit 1").c_str());

    auto reports = olderApplicationCopies({"com.maker.studio3"});
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (Reports{
                           {sys + "Acme/Tool 2", "empty, superseded by Tool-v4"},
                           {user + "Maker/Studio 1", "Studio3"},
                           {user + "Maker/Studio2", "Studio3"},
                       }))
        << ::testing::PrintToString(reports);
    EXPECT_TRUE(olderApplicationCopies({}).empty());
}
