#pragma once
#include <QAbstractListModel>
#include <QPointer>

#include "Velmora/DiskModel/DiskEnumerator.h"

namespace velmora {

// The mounted volumes as a list for the screens, in the enumerator's order (the boot volume
// first). It can follow a VolumeWatcher, so mounts and unmounts insert and remove single rows.
// Lives on the main thread.
class VolumeListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        volumeIdRole = Qt::UserRole + 1, // kernel name of the device (sda1)
        nameRole,
        mountPointRole,
        bootRole,
        internalRole,
    };
    Q_ENUM(Role)

    explicit VolumeListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<DiskVolume>& volumes() const { return volumes_; }
    // Takes over a new list: kept volumes keep their rows (a new label or mount point reports a
    // change), gone ones are removed, new ones inserted; a new order resets the list.
    void setVolumes(std::vector<DiskVolume> volumes);
    // Shows the watcher's volumes from now on, and follows its changes; null stops following.
    void follow(VolumeWatcher* watcher);

    int count() const { return int(volumes_.size()); }

signals:
    void countChanged();

private:
    struct Hooks;
    std::vector<DiskVolume> volumes_;
    QPointer<VolumeWatcher> watcher_;
    QMetaObject::Connection watching_;
};

} // namespace velmora
