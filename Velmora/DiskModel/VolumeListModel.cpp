/*
 * Presents the volumes of a VolumeWatcher as a Qt list model with display, name, id, mount point,
 * boot and internal roles. `setVolumes` diffs the old and new lists by volume id through syncRows,
 * with Hooks turning its callbacks into Qt row signals, and resets the model when syncRows returns
 * false. `follow` feeds the list from one watcher at a time and reloads it on each volumesChanged.
 */
#include "Velmora/DiskModel/VolumeListModel.h"

#include <functional>

#include "platform/RowSync.h"

namespace velmora {

struct VolumeListModel::Hooks {
    VolumeListModel& m;
    void removing(size_t first, size_t last) { m.beginRemoveRows({}, int(first), int(last)); }
    void removed() { m.endRemoveRows(); }
    void inserting(size_t first, size_t last) { m.beginInsertRows({}, int(first), int(last)); }
    void inserted() { m.endInsertRows(); }
    void changed(size_t first, size_t last) { emit m.dataChanged(m.index(int(first)), m.index(int(last))); }
};

VolumeListModel::VolumeListModel(QObject* parent) : QAbstractListModel(parent) {}

int VolumeListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(volumes_.size()); }

QVariant VolumeListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.model() != this || index.row() >= rowCount()) return {};
    const DiskVolume& v = volumes_[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case nameRole: return QString::fromStdString(v.name);
    case volumeIdRole: return QString::fromStdString(v.id);
    case mountPointRole: return QString::fromStdString(v.mountPoint);
    case bootRole: return v.isBoot;
    case internalRole: return v.isInternal;
    }
    return {};
}

QHash<int, QByteArray> VolumeListModel::roleNames() const {
    return {{Qt::DisplayRole, "display"},   {volumeIdRole, "volumeId"}, {nameRole, "name"},
            {mountPointRole, "mountPoint"}, {bootRole, "boot"},         {internalRole, "internal"}};
}

void VolumeListModel::setVolumes(std::vector<DiskVolume> volumes) {
    const int before = count();
    Hooks hooks{*this};
    auto key = [](const DiskVolume& v) { return v.id; };
    // Under std::equal_to, a volume whose id stays but whose other fields differ is reported as a
    // changed row.
    if (!syncRows(volumes_, volumes, key, std::equal_to<DiskVolume>(), hooks)) {
        beginResetModel();
        volumes_ = std::move(volumes);
        endResetModel();
    }
    if (count() != before) emit countChanged();
}

void VolumeListModel::follow(VolumeWatcher* watcher) {
    // The previous watcher's connection is dropped first, so at most one watcher feeds the list.
    disconnect(watching_);
    watcher_ = watcher;
    // With a null watcher the list keeps its last volumes and nothing is connected.
    if (!watcher) return;
    watching_ = connect(watcher, &VolumeWatcher::volumesChanged, this, [this] {
        if (watcher_) setVolumes(watcher_->volumes());
    });
    // Loads the watcher's current volumes at once instead of waiting for its next signal.
    setVolumes(watcher->volumes());
}

} // namespace velmora
