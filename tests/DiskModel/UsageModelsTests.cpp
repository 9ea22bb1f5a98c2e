// The usage level (chart) and row (list) models: consistent for any view, and a re-measured level
// reported as changed rows, not a new list.
#include <gtest/gtest.h>

#include "Velmora/DiskModel/UsageLevelModel.h"
#include "Velmora/DiskModel/UsageRowModel.h"
#include "tests/support/ModelWatch.h"

using namespace velmora;
using Kind = UsageNode::Kind;

namespace {
// Each node's url is "/v/" plus its title, which the path-role checks below expect.
UsageNode node(std::string title, int64_t size, Kind kind = Kind::directory) {
    UsageNode n;
    n.title = std::move(title);
    n.size = size;
    n.kind = kind;
    n.url = "/v/" + n.title;
    return n;
}
} // namespace

// build sorts slices largest first; 600 of 1000 gives fraction 0.6 and 60 of 100 cells, and
// quantum is 1000 / 100 = 10.
TEST(UsageLevelModel, SlicesWithTheirShareColourAndCells) {
    test::ModelWatch<UsageLevelModel> w;
    UsageNode docs = node("Documents", 600), music = node("Music", 300), notes = node("notes.txt", 100, Kind::file);
    docs.children = {node("a", 1)};
    w.model.setLevel(UsageLevel::build({music, notes, docs}, 1000, 100, 8));
    ASSERT_EQ(w.model.rowCount(), 3);
    EXPECT_EQ(w.column(usageTitleRole), (QStringList{"Documents", "Music", "notes.txt"}));
    const QModelIndex first = w.model.index(0), last = w.model.index(2);
    EXPECT_EQ(w.model.data(first, usageSizeRole).toLongLong(), 600);
    EXPECT_DOUBLE_EQ(w.model.data(first, usageFractionRole).toDouble(), 0.6);
    EXPECT_EQ(w.model.data(first, usageCellsRole).toInt(), 60);
    EXPECT_EQ(w.model.data(first, usageColorRole).value<QColor>(), chartBlue());
    EXPECT_EQ(w.model.data(first, usageKindRole).toString(), "directory");
    EXPECT_EQ(w.model.data(first, usagePathRole).toString(), "/v/Documents");
    EXPECT_TRUE(w.model.data(first, usageBrowsableRole).toBool());
    EXPECT_FALSE(w.model.data(last, usageBrowsableRole).toBool()); // a file without children
    EXPECT_EQ(w.model.total(), 1000);
    EXPECT_EQ(w.model.cellCount(), 100);
    EXPECT_EQ(w.model.quantum(), 10);

    const auto names = w.model.roleNames();
    // Putting the role names in a set and comparing sizes proves that no two roles share a name.
    EXPECT_EQ(QSet<QByteArray>(names.begin(), names.end()).size(), names.size());
    // The roles from usageTitleRole to usageCellsRole are treated as one contiguous range, and
    // each must have a name.
    for (int role = usageTitleRole; role <= usageCellsRole; ++role) EXPECT_TRUE(names.contains(role)) << role;
}

// Only the cell counts change here: the slices stay the same, so each row is reported as changed
// rather than reinserted.
TEST(UsageLevelModel, ReapportioningChangesCellsInPlace) {
    test::ModelWatch<UsageLevelModel> w;
    QSignalSpy measures(&w.model, &UsageLevelModel::levelChanged);
    const UsageLevel level = UsageLevel::build({node("a", 500), node("b", 300), node("c", 200)}, 1000, 100, 8);
    w.model.setLevel(level);
    w.clearSpies();
    measures.clear();

    w.model.setLevel(level.reapportioned(10));
    EXPECT_EQ(w.inserted.count() + w.removed.count() + w.reset.count(), 0);
    EXPECT_EQ(w.changed.count(), 3);
    // After reapportioning, 500 of 1000 in 10 cells gives the first slice 5 cells instead of 50.
    EXPECT_EQ(w.model.data(w.model.index(0), usageCellsRole).toInt(), 5);
    // levelChanged fires once for the new measurement, even though three rows changed.
    EXPECT_EQ(measures.count(), 1);

    // The same level again reports nothing.
    w.clearSpies();
    w.model.setLevel(level.reapportioned(10));
    EXPECT_EQ(w.steps(), 0);
}

TEST(UsageLevelModel, GoneSlicesAreRemovedAndANewOrderResets) {
    test::ModelWatch<UsageLevelModel> w;
    w.model.setLevel(UsageLevel::build({node("a", 500), node("b", 300), node("c", 200)}, 1000, 100, 8));
    w.clearSpies();
    // "b" was moved to the Trash.
    w.model.setLevel(UsageLevel::build({node("a", 500), node("c", 200)}, 700, 100, 8));
    EXPECT_EQ(w.removed.count(), 1);
    EXPECT_EQ(w.reset.count(), 0);
    EXPECT_EQ(w.column(usageTitleRole), (QStringList{"a", "c"}));
    // "c" outgrew "a".
    w.clearSpies();
    // A change in slice order cannot be shown as per-row edits, so the model resets.
    w.model.setLevel(UsageLevel::build({node("a", 500), node("c", 900)}, 1400, 100, 8));
    EXPECT_EQ(w.reset.count(), 1);
    EXPECT_EQ(w.column(usageTitleRole), (QStringList{"c", "a"}));
    // An empty level leaves no rows.
    w.model.setLevel(UsageLevel::empty());
    EXPECT_EQ(w.model.rowCount(), 0);
}

// The row model lists children in usage order: ordinary nodes by size, then pending ones, and free
// space last.
TEST(UsageRowModel, ChildrenInUsageOrderWithTheirShareOfTheNode) {
    test::ModelWatch<UsageRowModel> w;
    UsageNode volume = node("Disk", 1000, Kind::volume);
    UsageNode freeSpace = node("Free", 300, Kind::synthetic);
    // Free space has no url, so its path role below is an empty QString.
    freeSpace.url.reset();
    UsageNode measuring = node("Library", 0);
    measuring.isPending = true;
    UsageNode apps = node("Applications", 500);
    apps.children = {node("x.app", 500, Kind::package)};
    volume.children = {freeSpace, node("notes.txt", 200, Kind::file), measuring, apps};
    w.model.setNode(volume);
    EXPECT_EQ(w.column(usageTitleRole), (QStringList{"Applications", "notes.txt", "Library", "Free"}));
    EXPECT_EQ(w.model.title(), "Disk");
    EXPECT_EQ(w.model.size(), 1000);
    // The share is the child's size over the node's size: 500 / 1000 = 0.5.
    EXPECT_DOUBLE_EQ(w.model.data(w.model.index(0), usageFractionRole).toDouble(), 0.5);
    EXPECT_TRUE(w.model.data(w.model.index(0), usageBrowsableRole).toBool());
    EXPECT_FALSE(w.model.data(w.model.index(1), usageBrowsableRole).toBool());
    EXPECT_TRUE(w.model.data(w.model.index(2), usagePendingRole).toBool());
    EXPECT_TRUE(w.model.data(w.model.index(3), usageFreeSpaceRole).toBool());
    EXPECT_EQ(w.model.data(w.model.index(3), usagePathRole).toString(), QString());
    // Row entries carry no colour, unlike the level model's slices.
    EXPECT_FALSE(w.model.data(w.model.index(0), usageColorRole).isValid());

    // The library is measured and the volume grows: the rows stay, every share is new.
    w.clearSpies();
    // The same four rows with new sizes: Applications' share becomes 500 / 2000 = 0.25.
    volume.children[2].isPending = false;
    volume.children[2].size = 100;
    volume.size = 2000;
    w.model.setNode(volume);
    EXPECT_EQ(w.inserted.count() + w.removed.count() + w.reset.count(), 0);
    EXPECT_GE(w.changed.count(), 1);
    EXPECT_DOUBLE_EQ(w.model.data(w.model.index(0), usageFractionRole).toDouble(), 0.25);
    EXPECT_EQ(w.model.data(w.model.index(2), usageSizeRole).toLongLong(), 100);

    // Another node: a new list.
    w.model.setNode(apps);
    EXPECT_EQ(w.column(usageTitleRole), (QStringList{"x.app"}));
    // A default-constructed node gives an empty list.
    w.model.setNode(UsageNode{});
    EXPECT_EQ(w.model.rowCount(), 0);
}
