// The volume list model: consistent for any view, with mounts and unmounts as single rows.
#include <gtest/gtest.h>

#include "Velmora/DiskModel/VolumeListModel.h"
#include "tests/support/ModelWatch.h"

using namespace velmora;

namespace {
DiskVolume volume(std::string id, std::string name, bool boot = false) {
    return DiskVolume{id, name, boot ? "/" : "/run/media/u/" + name, boot, true};
}
} // namespace

TEST(VolumeListModel, MountsAndUnmountsAreSingleRows) {
    test::ModelWatch<VolumeListModel> w;
    QSignalSpy count(&w.model, &VolumeListModel::countChanged);
    const DiskVolume root = volume("vda1", "Debian", true), data = volume("sdb1", "Data"),
                     stick = volume("sdc1", "Stick");
    w.model.setVolumes({root, data});
    EXPECT_EQ(w.column(VolumeListModel::nameRole), (QStringList{"Debian", "Data"}));
    const QModelIndex first = w.model.index(0);
    EXPECT_EQ(w.model.data(first, VolumeListModel::volumeIdRole).toString(), "vda1");
    EXPECT_EQ(w.model.data(first, VolumeListModel::mountPointRole).toString(), "/");
    EXPECT_TRUE(w.model.data(first, VolumeListModel::bootRole).toBool());
    EXPECT_TRUE(w.model.data(first, VolumeListModel::internalRole).toBool());

    w.clearSpies();
    w.model.setVolumes({root, data, stick}); // plugged in
    EXPECT_EQ(w.inserted.count(), 1);
    EXPECT_EQ(w.steps(), 1);
    w.clearSpies();
    w.model.setVolumes({root, stick}); // unmounted
    EXPECT_EQ(w.removed.count(), 1);
    EXPECT_EQ(w.steps(), 1);
    w.clearSpies();
    DiskVolume renamed = stick;
    renamed.name = "Backup";
    w.model.setVolumes({root, renamed}); // relabelled
    EXPECT_EQ(w.changed.count(), 1);
    EXPECT_EQ(w.steps(), 1);
    EXPECT_EQ(w.column(VolumeListModel::nameRole), (QStringList{"Debian", "Backup"}));
    EXPECT_EQ(count.count(), 3);
}

TEST(VolumeListModel, FollowsAWatcherWhileItLives) {
    test::ModelWatch<VolumeListModel> w;
    auto watcher = std::make_unique<VolumeWatcher>();
    w.model.follow(watcher.get());
    EXPECT_EQ(w.model.volumes(), watcher->volumes());
    // The watcher's list changes: the model takes it over.
    w.model.setVolumes({});
    emit watcher->volumesChanged();
    EXPECT_EQ(w.model.volumes(), watcher->volumes());
    // A watcher gone leaves the last list in place; following none stops.
    watcher.reset();
    EXPECT_EQ(w.model.rowCount(), w.model.count());
    w.model.follow(nullptr);
    w.model.setVolumes({volume("vda1", "Debian", true)});
    EXPECT_EQ(w.model.rowCount(), 1);
}

TEST(VolumeListModel, ManyChangesAtOnceStayInPlace) {
    test::ModelWatch<VolumeListModel> w;
    auto list = [](std::initializer_list<const char*> ids) {
        std::vector<DiskVolume> out;
        for (const char* id : ids) out.push_back(volume(id, std::string("V-") + id));
        return out;
    };
    w.model.setVolumes(list({"a", "b", "c", "d", "e"}));
    w.clearSpies();
    // Two runs gone, three runs new (front, middle, end).
    w.model.setVolumes(list({"x", "a", "c", "y", "e", "z"}));
    EXPECT_EQ(w.removed.count(), 2);
    EXPECT_EQ(w.inserted.count(), 3);
    EXPECT_EQ(w.reset.count(), 0);
    EXPECT_EQ(w.column(VolumeListModel::volumeIdRole), (QStringList{"x", "a", "c", "y", "e", "z"}));
    // A list naming one device twice cannot be followed row by row: it is taken over whole.
    w.clearSpies();
    w.model.setVolumes(list({"a", "a"}));
    EXPECT_EQ(w.reset.count(), 1);
    EXPECT_EQ(w.model.rowCount(), 2);
    w.model.setVolumes(list({"a"}));
    EXPECT_EQ(w.reset.count(), 2);
}
