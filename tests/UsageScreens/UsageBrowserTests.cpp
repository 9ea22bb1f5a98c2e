// The usage browser's rules: path resolution, crumbs, open/inspect/back, pools, list rows.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "Velmora/UsageScreens/UsageBrowser.h"

using namespace velmora;

namespace {

// Children count as loaded, and url is "/v/<title>", which selectedChild's "fullPath" reports.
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

// The tree is Disk > Used > {A {C 300, D 200}, B {f0…f19 of 20…1 bytes}}. The browser reads the
// root and path through the lambdas and writes the path back. The lambdas capture `this`, so a
// Fixture must not be copied or moved.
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

// "X" does not exist under A, so the path resolves to its longest existing prefix, Used/A. open()
// then extends the resolved path, not the stored one.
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

// The transparent root gets no crumb but still allows going back. A's crumb keeps the full path,
// Used included.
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

// Selecting the same child twice clears the selection. goBack() pops one path step and clears it
// too.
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
    // Once a Back handler is installed, goBack() only calls it, leaving both the path and the
    // selection as they were.
    f.browser.setOnBack([&] { called = true; });
    f.browser.select("A");
    f.browser.goBack();
    EXPECT_TRUE(called);
    EXPECT_EQ(f.path, (UsageNode::Path{"Used"}));
    EXPECT_EQ(f.browser.selectedId(), "A");
}

// B's twenty files do not all get a slice, so the level ends with a pool slice that counts the
// omitted files. Activating the pool opens it as a list with one row per omitted file. The crumbs
// read Used, B and the pool.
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
    EXPECT_EQ(f.browser.rows()->count(), int(pool.omittedChildren));
    EXPECT_EQ(f.browser.crumbs().size(), 3);
    f.browser.goBack();
    EXPECT_EQ(f.browser.reached().title, "B");
    EXPECT_EQ(f.browser.effectiveMode(), "field");
}

// Rows sort by size, largest first, and equal sizes keep their input order (a before b). The
// negative size sorts last with a fraction of 0. setTree is given no path getter or setter here.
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
    // The nominal quantum comes from the cell count given to the constructor, 340.
    const int64_t nominal = f.browser.fieldLevelModel()->property("quantum").toLongLong();
    f.browser.setFieldCells(300);
    EXPECT_EQ(f.browser.fieldLevelModel()->property("cellCount").toInt(), 300);
    // 900 bytes over 300 cells gives a quantum of 3, floored at 1.
    EXPECT_EQ(int64_t(f.browser.fieldQuantum()), std::max<int64_t>(1, 900 / 300));
    f.browser.setFieldCells(340);
    EXPECT_EQ(int64_t(f.browser.fieldQuantum()), nominal);
    // The chosen mode survives navigation, and an unknown mode name is ignored.
    f.browser.setMode("list");
    f.browser.open("A");
    EXPECT_EQ(f.browser.mode(), "list"); // navigation keeps the chosen mode
    f.browser.setMode("nonsense");
    EXPECT_EQ(f.browser.mode(), "list");
}

TEST(UsageBrowser, TicksFollowTheHostsSelectionAndOnlyTheCheckboxToggles) {
    // Items are ticked by title; a node's share is its ticked bytes over its bytes.
    Fixture f;
    std::set<std::string> ticked = {"C", "f0", "f19"};
    // Leaves count their clamped size if they are ticked or when counting all bytes, and folders
    // sum their children.
    std::function<int64_t(const UsageNode&, bool)> bytes = [&](const UsageNode& n, bool onlyTicked) -> int64_t {
        if (n.children.empty()) return !onlyTicked || ticked.count(n.title) ? n.clampedSize() : 0;
        int64_t sum = 0;
        for (const auto& c : n.children) sum += bytes(c, onlyTicked);
        return sum;
    };
    UsageSelection hooks;
    hooks.fraction = [&](const UsageNode& n) {
        const int64_t all = bytes(n, false);
        return all > 0 ? double(bytes(n, true)) / double(all) : 0.0;
    };
    // A leaf flips its tick, and a folder ticks every child. The hook then refreshes so the
    // browser reads the new fractions.
    hooks.toggle = [&](const UsageNode& n) {
        if (n.children.empty()) {
            if (!ticked.erase(n.title)) ticked.insert(n.title);
        } else {
            for (const auto& c : n.children) ticked.insert(c.title);
        }
        f.browser.refresh();
    };
    // With no selection hooks the browser is not selectable and reports no ticks.
    EXPECT_FALSE(f.browser.selectable());
    EXPECT_TRUE(f.browser.ticks().isEmpty());
    f.browser.setSelection(hooks);
    EXPECT_TRUE(f.browser.selectable());

    f.path = {"Used"};
    f.browser.refresh();
    // A: C's 300 of 500 bytes. B: the file sizes 1…20 sum to 210.
    EXPECT_DOUBLE_EQ(f.browser.ticks()["A"].toDouble(), 300.0 / 500.0);
    EXPECT_DOUBLE_EQ(f.browser.ticks()["B"].toDouble(), 21.0 / 210.0); // f0 (20 bytes) and f19 (1 byte)

    // Inside B the pool carries the ticked share of the files folded into it.
    f.path = {"Used", "B"};
    f.browser.refresh();
    const UsageSlice& pool = f.browser.currentLevel().slices.back();
    ASSERT_EQ(pool.node.kind, UsageNode::Kind::pool);
    const QString poolTitle = QString::fromStdString(pool.node.title);
    EXPECT_GT(f.browser.ticks()[poolTitle].toDouble(), 0.0);
    EXPECT_LT(f.browser.ticks()[poolTitle].toDouble(), 1.0);
    EXPECT_DOUBLE_EQ(f.browser.ticks()["f0"].toDouble(), 1.0);
    EXPECT_DOUBLE_EQ(f.browser.ticks()["f1"].toDouble(), 0.0);

    // Inspecting is not ticking; the checkbox is.
    f.browser.select("f1");
    EXPECT_EQ(f.browser.selectedId(), "f1");
    EXPECT_FALSE(ticked.count("f1"));
    // toggle() goes through the host's hook, which is what changes the ticked set.
    f.browser.toggle("f1");
    EXPECT_TRUE(ticked.count("f1"));
    EXPECT_DOUBLE_EQ(f.browser.ticks()["f1"].toDouble(), 1.0);
    // Toggling the pool passes through the same hook, after which its whole share reads as ticked.
    f.browser.toggle(poolTitle);
    EXPECT_DOUBLE_EQ(f.browser.ticks()[poolTitle].toDouble(), 1.0);
}
