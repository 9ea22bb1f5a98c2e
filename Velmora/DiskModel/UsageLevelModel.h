#pragma once
#include <QAbstractListModel>

#include "Velmora/DiskModel/UsageLevel.h"

namespace velmora {

// The roles of a usage item, shared by the level (chart) and row (list) models.
enum UsageRole {
    usageTitleRole = Qt::UserRole + 1, // the node's title, its identity among its siblings
    usageSizeRole,                     // bytes, never negative
    usageFractionRole,                 // 0…1 of the level's total (rows: of the parent's size)
    usageColorRole,                    // the slice's colour; rows: the node's own, else invalid
    usageKindRole,                     // "volume", "directory", "file", "package", "synthetic", "pool"
    usagePathRole,                     // the file-system path, "" for a made-up share
    usageDetailRole,
    usagePendingRole, // still being measured
    usageFreeSpaceRole,
    usageBrowsableRole, // has (or may have) children to open
    usageCellsRole,     // level only: whole cells of the chart
};

// The kind's raw name.
QString usageKindName(UsageNode::Kind kind);
// The role names of UsageRole, for QML delegates (`required property string title`, …).
QHash<int, QByteArray> usageRoleNames();
// A node's value for one of the roles shared by both models (not fraction, colour or cells);
// `hasChildren` tells whether it holds children (which a row model does not keep).
QVariant usageNodeData(const UsageNode& node, int role, bool hasChildren);

// The slices of one usage level as a list for the charts: one row per slice, in the level's order,
// with its colour, share and cells. Lives on the main thread.
class UsageLevelModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(qint64 total READ total NOTIFY levelChanged)
    Q_PROPERTY(int cellCount READ cellCount NOTIFY levelChanged)
    Q_PROPERTY(qint64 quantum READ quantum NOTIFY levelChanged)

public:
    explicit UsageLevelModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const UsageLevel& level() const { return level_; }
    // Takes over a new level. Slices that stay keep their rows and report changed values (a
    // re-apportioning only changes cells); gone ones are removed, new ones inserted; a new order
    // resets the list.
    void setLevel(UsageLevel level);

    int count() const { return int(level_.slices.size()); }
    qint64 total() const { return level_.total; }
    int cellCount() const { return level_.cellCount; }
    qint64 quantum() const { return level_.quantum; }

signals:
    void countChanged();
    void levelChanged();

private:
    struct Hooks;
    UsageLevel level_;
};

} // namespace velmora
