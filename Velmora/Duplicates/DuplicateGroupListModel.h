#pragma once
#include <set>
#include <vector>

#include <QAbstractListModel>

#include "Velmora/Duplicates/DuplicateGroup.h"

namespace velmora {

// The duplicate sets as a list for the screens: one row per set, in the order given. Lives on the
// main thread.
class DuplicateGroupListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Bytes that removing every set's ticked copies would free.
    Q_PROPERTY(qint64 selectedBytes READ selectedBytes NOTIFY totalsChanged)
    // Bytes that removing every set's extra copies would free.
    Q_PROPERTY(qint64 reclaimableBytes READ reclaimableBytes NOTIFY totalsChanged)

public:
    enum Role {
        groupIdRole = Qt::UserRole + 1, // the set's UUID, upper case
        fileSizeRole,                   // bytes of one copy
        memberCountRole,
        keeperPathRole,
        keeperNameRole,    // the keeper's last path component
        selectedCountRole, // copies ticked for removal
        selectedBytesRole, // bytes removing the ticked copies frees
        reclaimableRole,   // bytes removing every extra copy frees
        freesNothingRole,
        contentHashRole, // 32 hex digits
    };
    Q_ENUM(Role)

    explicit DuplicateGroupListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<DuplicateGroup>& groups() const { return groups_; }
    // Takes over a new list. Sets that stay keep their rows (changed ones report their new data),
    // gone ones are removed and new ones inserted; a new order resets the list.
    void setGroups(std::vector<DuplicateGroup> groups);
    // Replaces the set with the same id (a new keeper, other ticks); false when there is none.
    bool updateGroup(const DuplicateGroup& group);
    // Removes the sets with these ids (moved to the Trash or the vault).
    void removeGroups(const std::set<Uuid>& ids);
    // The row of the set with this id, or -1.
    Q_INVOKABLE int rowOf(const QString& groupId) const;
    int rowOf(const Uuid& id) const;

    int count() const { return int(groups_.size()); }
    qint64 selectedBytes() const { return selectedBytes_; }
    qint64 reclaimableBytes() const { return reclaimableBytes_; }

signals:
    void countChanged();
    void totalsChanged();

private:
    struct Hooks;
    void afterChange(int countBefore);

    std::vector<DuplicateGroup> groups_;
    qint64 selectedBytes_ = 0;
    qint64 reclaimableBytes_ = 0;
};

// Bytes that removing the set's ticked copies frees.
int64_t selectedReclaimable(const DuplicateGroup& group);

} // namespace velmora
