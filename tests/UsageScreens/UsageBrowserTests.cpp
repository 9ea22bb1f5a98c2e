// The usage browser's rules: path resolution, crumbs, open/inspect/back, pools, list rows.
#include <gtest/gtest.h>

#include "Velmora/UsageScreens/UsageBrowser.h"

using namespace velmora;

namespace {

UsageNode node(std::string title, int64_t size, UsageNode::Kind kind = UsageNode::Kind::directory,
               std::vector<UsageNode> children = {}) {
    UsageNode n;
    n.title = std::move(title);
    n.size = size;
    n.kind = kind;
    n.children = std::move(children);
    n.childrenLoaded = true;
    n.url = "/v/" + n.title;
    return n;
}

struct Fixture {
    UsageNode root;
    UsageNode::Path path;
    UsageBrowser browser{340, 12};
    Fixture() {
        std::vector<UsageNode> many;
        for (int i = 0; i < 20; ++i) many.push_back(node("f" + std::to_string(i), 20 - i, UsageNode::Kind::file));
        root = node("Disk", 1000, UsageNode::Kind::volume,
                    {node("Used", 900, UsageNode::Kind::directory,
                          {node("A", 500, UsageNode::Kind::directory, {node("C", 300), node("D", 200)}),
                           node("B", 400, UsageNode::Kind::directory, many)})});
        browser.setTree([this] { return &root; }, [this] { return path; }, [this](UsageNode::Path p) { path = p; });
    }
    QStringList crumbTitles() {
        QStringList out;
        for (const QVariant& c : browser.crumbs()) out << c.toMap()["title"].toString();
        return out;
    }
};

} // namespace

TEST(UsageBrowser, ResolvesTheLongestMatchingPrefix) {
    Fixture f;
    EXPECT_FALSE(f.browser.canGoBack());
    EXPECT_TRUE(f.browser.crumbs().isEmpty());
    f.path = {"Used", "A", "X", "C"};
    f.browser.refresh();
    EXPECT_EQ(f.browser.path(), (QStringList{"Used", "A"}));
    EXPECT_EQ(f.browser.reached().title, "A");
    f.browser.open("C");
    EXPECT_EQ(f.path, (UsageNode::Path{"Used", "A", "C"}));
}

TEST(UsageBrowser, TransparentRootHasNoCrumb) {
    Fixture f;
    f.browser.setTransparentRoot("Used");
    f.path = {"Used"};
    f.browser.refresh();
    EXPECT_TRUE(f.browser.crumbs().isEmpty());
    EXPECT_TRUE(f.browser.canGoBack());
    f.path = {"Used", "A"};
    f.browser.refresh();
    EXPECT_EQ(f.crumbTitles(), QStringList{"A"});
    EXPECT_EQ(f.browser.crumbs()[0].toMap()["path"].toStringList(), (QStringList{"Used", "A"}));
}

TEST(UsageBrowser, InspectTogglesAndOpeningOrBackClearsIt) {
    Fixture f;
    f.path = {"Used", "A"};
    f.browser.refresh();
    f.browser.select("C");
    EXPECT_EQ(f.browser.selectedChild()["title"].toString(), "C");
    EXPECT_EQ(f.browser.selectedChild()["fullPath"].toString(), "/v/C");
    f.browser.select("C");
    EXPECT_TRUE(f.browser.selectedChild().isEmpty());
    f.browser.select("D");
    f.browser.goBack();
    EXPECT_EQ(f.path, (UsageNode::Path{"Used"}));
    EXPECT_TRUE(f.browser.selectedId().isEmpty());
    // With a host's Back, the host decides and the inspected child stays.
    bool called = false;
    f.browser.setOnBack([&] { called = true; });
    f.browser.select("A");
    f.browser.goBack();
    EXPECT_TRUE(called);
    EXPECT_EQ(f.path, (UsageNode::Path{"Used"}));
    EXPECT_EQ(f.browser.selectedId(), "A");
}

TEST(UsageBrowser, ThePoolOpensItsItemsAsAList) {
    Fixture f;
    f.path = {"Used", "B"};
    f.browser.refresh();
    const auto& slices = f.browser.currentLevel().slices;
    ASSERT_FALSE(slices.empty());
    const UsageNode pool = slices.back().node;
    ASSERT_EQ(pool.kind, UsageNode::Kind::pool);
    f.browser.activate(QString::fromStdString(pool.title));
    EXPECT_EQ(f.path.back(), pool.title);
    EXPECT_TRUE(f.browser.atPool());
    EXPECT_EQ(f.browser.effectiveMode(), "list");
    EXPECT_EQ(f.browser.rows()->count(), int(pool.children.size()));
    EXPECT_EQ(f.browser.crumbs().size(), 3);
    f.browser.goBack();
    EXPECT_EQ(f.browser.reached().title, "B");
    EXPECT_EQ(f.browser.effectiveMode(), "field");
}

TEST(UsageBrowser, ListRowsLargestFirstStable) {
    UsageNode root =
        node("R", 100, UsageNode::Kind::volume, {node("a", 5), node("neg", -3), node("b", 5), node("c", 9)});
    UsageBrowser b(340, 12);
    b.setTree([&] { return &root; }, {}, {});
    ASSERT_EQ(b.rows()->count(), 4);
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) order.push_back(b.rows()->row(i).title);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "neg"}));
    EXPECT_EQ(b.rows()->data(b.rows()->index(3), usageFractionRole).toDouble(), 0);
}

TEST(UsageBrowser, FieldLevelFollowsTheHoneycombsFit) {
    Fixture f;
    f.path = {"Used"};
    f.browser.refresh();
    const int64_t nominal = f.browser.fieldLevelModel()->property("quantum").toLongLong();
    f.browser.setFieldCells(300);
    EXPECT_EQ(f.browser.fieldLevelModel()->property("cellCount").toInt(), 300);
    EXPECT_EQ(int64_t(f.browser.fieldQuantum()), std::max<int64_t>(1, 900 / 300));
    f.browser.setFieldCells(340);
    EXPECT_EQ(int64_t(f.browser.fieldQuantum()), nominal);
    f.browser.setMode("list");
    f.browser.open("A");
    EXPECT_EQ(f.browser.mode(), "list"); // navigation keeps the chosen mode
    f.browser.setMode("nonsense");
    EXPECT_EQ(f.browser.mode(), "list");
}
