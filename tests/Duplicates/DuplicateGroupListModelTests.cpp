// The duplicate sets' list model: consistent for any view (QAbstractItemModelTester watches every
// change), and each change reported as the smallest step a view can follow.
#include <gtest/gtest.h>

#include "Velmora/Duplicates/DuplicateGroupListModel.h"
#include "tests/support/ModelWatch.h"

using namespace velmora;

namespace {

// The model under a tester that records every inconsistency it sees.
struct Watched : test::ModelWatch<DuplicateGroupListModel> {
    QStringList keepers() const { return column(DuplicateGroupListModel::keeperPathRole); }
};

// A set of `copies` identical files of `size` bytes at /d/<name>-<i>; the first is kept, the rest
// ticked, and each frees its size.
DuplicateGroup group(const std::string& name, int copies = 2, int64_t size = 100) {
    DuplicateGroup g;
    g.size = size;
    for (int i = 0; i < copies; ++i) {
        DuplicateFile f;
        f.path = "/d/" + name + "-" + std::to_string(i);
        f.size = size;
        f.reclaimable = size;
        g.members.push_back(f);
        if (i > 0) g.selected.insert(f.id);
    }
    g.keeperID = g.members.front().id;
    return g;
}

} // namespace

TEST(DuplicateGroupListModel, RolesDescribeEachSet) {
    Watched w;
    DuplicateGroup a = group("a", 3, 100);
    a.selected.erase(a.members[2].id); // one copy left unticked
    a.members[1].reclaimable = 0;      // a hard link frees nothing
    a.contentHash.low = 0xff;
    w.model.setGroups({a});
    const QModelIndex i = w.model.index(0);
    using M = DuplicateGroupListModel;
    EXPECT_EQ(w.model.data(i, M::groupIdRole).toString().toStdString(), a.id.toString());
    EXPECT_EQ(w.model.data(i, M::fileSizeRole).toLongLong(), 100);
    EXPECT_EQ(w.model.data(i, M::memberCountRole).toInt(), 3);
    EXPECT_EQ(w.model.data(i, M::keeperPathRole).toString(), "/d/a-0");
    EXPECT_EQ(w.model.data(i, M::keeperNameRole).toString(), "a-0");
    EXPECT_EQ(w.model.data(i, Qt::DisplayRole).toString(), "a-0");
    EXPECT_EQ(w.model.data(i, M::selectedCountRole).toInt(), 1);
    EXPECT_EQ(w.model.data(i, M::selectedBytesRole).toLongLong(), 0);
    EXPECT_EQ(w.model.data(i, M::reclaimableRole).toLongLong(), 100);
    EXPECT_FALSE(w.model.data(i, M::freesNothingRole).toBool());
    EXPECT_EQ(w.model.data(i, M::contentHashRole).toString(), "ff000000000000000000000000000000");
    // Every role has a name for QML delegates, and each name is used once.
    const auto names = w.model.roleNames();
    EXPECT_EQ(QSet<QByteArray>(names.begin(), names.end()).size(), names.size());
    for (int role = M::groupIdRole; role <= M::contentHashRole; ++role) EXPECT_TRUE(names.contains(role)) << role;
}

TEST(DuplicateGroupListModel, ChangesArriveAsSmallSteps) {
    Watched w;
    DuplicateGroup a = group("a"), b = group("b"), c = group("c"), d = group("d");
    w.model.setGroups({a, b, c});
    EXPECT_EQ(w.inserted.count(), 1);
    EXPECT_EQ(w.keepers(), (QStringList{"/d/a-0", "/d/b-0", "/d/c-0"}));

    // The same list again: nothing to report.
    w.clearSpies();
    w.model.setGroups({a, b, c});
    EXPECT_EQ(w.inserted.count() + w.removed.count() + w.changed.count() + w.reset.count(), 0);

    // A new keeper in one set: that row changes, nothing else.
    w.clearSpies();
    DuplicateGroup b2 = b;
    b2.makeKeeper(b.members[1].id);
    ASSERT_TRUE(w.model.updateGroup(b2));
    ASSERT_EQ(w.changed.count(), 1);
    EXPECT_EQ(w.changed[0][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(w.keepers()[1], "/d/b-1");
    EXPECT_FALSE(w.model.updateGroup(d)); // not listed

    // Sets gone (moved to the Trash) are removed as rows; a new one is inserted in place.
    w.clearSpies();
    w.model.setGroups({a, d, c});
    EXPECT_EQ(w.removed.count(), 1);
    EXPECT_EQ(w.inserted.count(), 1);
    EXPECT_EQ(w.reset.count(), 0);
    EXPECT_EQ(w.keepers(), (QStringList{"/d/a-0", "/d/d-0", "/d/c-0"}));
    w.clearSpies();
    w.model.removeGroups({a.id, c.id});
    EXPECT_EQ(w.removed.count(), 2);
    EXPECT_EQ(w.keepers(), (QStringList{"/d/d-0"}));

    // Another order is a new list.
    w.model.setGroups({a, b, c});
    w.clearSpies();
    w.model.setGroups({c, a, b});
    EXPECT_EQ(w.reset.count(), 1);
    EXPECT_EQ(w.keepers(), (QStringList{"/d/c-0", "/d/a-0", "/d/b-0"}));
    w.model.setGroups({});
    EXPECT_EQ(w.model.rowCount(), 0);
}

TEST(DuplicateGroupListModel, TotalsFollowTheSets) {
    Watched w;
    QSignalSpy count(&w.model, &DuplicateGroupListModel::countChanged);
    QSignalSpy totals(&w.model, &DuplicateGroupListModel::totalsChanged);
    DuplicateGroup a = group("a", 3, 10), b = group("b", 2, 1000);
    w.model.setGroups({a, b});
    EXPECT_EQ(w.model.count(), 2);
    EXPECT_EQ(w.model.selectedBytes(), 2 * 10 + 1000);
    EXPECT_EQ(w.model.reclaimableBytes(), 2 * 10 + 1000);
    EXPECT_EQ(count.count(), 1);
    EXPECT_EQ(totals.count(), 1);

    // Unticking a copy changes the selected bytes only.
    DuplicateGroup b2 = b;
    b2.selected.clear();
    w.model.updateGroup(b2);
    EXPECT_EQ(w.model.selectedBytes(), 20);
    EXPECT_EQ(w.model.reclaimableBytes(), 1020);
    EXPECT_EQ(count.count(), 1);
    EXPECT_EQ(totals.count(), 2);

    EXPECT_EQ(w.model.rowOf(QString::fromStdString(b.id.toString())), 1);
    EXPECT_EQ(w.model.rowOf(QString::fromStdString(b.id.toString()).toLower()), 1);
    EXPECT_EQ(w.model.rowOf(QStringLiteral("not a uuid")), -1);
    w.model.removeGroups({b.id});
    EXPECT_EQ(w.model.rowOf(b.id), -1);
    EXPECT_EQ(count.count(), 2);
    EXPECT_EQ(w.model.reclaimableBytes(), 20);
}

TEST(DuplicateGroupListModel, ASetWithoutMembersReadsAsEmpty) {
    Watched w;
    DuplicateGroup broken;
    w.model.setGroups({broken});
    const QModelIndex i = w.model.index(0);
    EXPECT_EQ(w.model.data(i, DuplicateGroupListModel::keeperPathRole).toString(), QString());
    EXPECT_TRUE(w.model.data(i, DuplicateGroupListModel::freesNothingRole).toBool());
    EXPECT_FALSE(w.model.data(w.model.index(1), DuplicateGroupListModel::keeperPathRole).isValid());
}
