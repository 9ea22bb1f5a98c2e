/*
 * Presents a UsageLevel to views as a Qt list model, one row per slice, and supplies the role
 * names and node values it shares with the row model. `data` answers the three slice-only roles
 * from the slice and hands every other role to `usageNodeData`. `setLevel` diffs the old and new
 * slices by title through syncRows, and the Hooks adapter turns its callbacks into Qt's begin/end
 * row calls and dataChanged signals. When syncRows returns false, the whole model is reset
 * instead.
 */
#include "Velmora/DiskModel/UsageLevelModel.h"

#include "platform/RowSync.h"

namespace velmora {

QString usageKindName(UsageNode::Kind kind) {
    using Kind = UsageNode::Kind;
    switch (kind) {
    case Kind::volume: return QStringLiteral("volume");
    case Kind::directory: return QStringLiteral("directory");
    case Kind::file: return QStringLiteral("file");
    case Kind::package: return QStringLiteral("package");
    case Kind::synthetic: return QStringLiteral("synthetic");
    case Kind::pool: return QStringLiteral("pool");
    }
    // Reached only for a value outside the listed kinds, and it yields an invalid QString.
    return {};
}

QHash<int, QByteArray> usageRoleNames() {
    return {{Qt::DisplayRole, "display"},      {usageTitleRole, "title"},         {usageSizeRole, "size"},
            {usageFractionRole, "fraction"},   {usageColorRole, "sliceColor"},    {usageKindRole, "kind"},
            {usagePathRole, "path"},           {usageDetailRole, "detail"},       {usagePendingRole, "pending"},
            {usageFreeSpaceRole, "freeSpace"}, {usageBrowsableRole, "browsable"}, {usageCellsRole, "cells"}};
}

QVariant usageNodeData(const UsageNode& node, int role, bool hasChildren) {
    switch (role) {
    case Qt::DisplayRole:
    case usageTitleRole: return QString::fromStdString(node.title);
    case usageSizeRole: return qint64(node.clampedSize());
    case usageKindRole: return usageKindName(node.kind);
    case usagePathRole: return node.url ? QString::fromStdString(*node.url) : QString();
    case usageDetailRole: return node.detail ? QString::fromStdString(*node.detail) : QString();
    case usagePendingRole: return node.isPending;
    case usageFreeSpaceRole: return node.isFreeSpace();
    case usageBrowsableRole:
        // Volumes and directories count as browsable even when they hold no children, so they can
        // be opened before they are measured.
        return node.kind == UsageNode::Kind::volume || node.kind == UsageNode::Kind::directory || hasChildren;
    }
    return {};
}

struct UsageLevelModel::Hooks {
    UsageLevelModel& m;
    // Each pair brackets a row change as QAbstractListModel requires: begin before the rows
    // change, end after.
    void removing(size_t first, size_t last) { m.beginRemoveRows({}, int(first), int(last)); }
    void removed() { m.endRemoveRows(); }
    void inserting(size_t first, size_t last) { m.beginInsertRows({}, int(first), int(last)); }
    void inserted() { m.endInsertRows(); }
    void changed(size_t first, size_t last) { emit m.dataChanged(m.index(int(first)), m.index(int(last))); }
};

UsageLevelModel::UsageLevelModel(QObject* parent) : QAbstractListModel(parent) {}

int UsageLevelModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(level_.slices.size());
}

QVariant UsageLevelModel::data(const QModelIndex& index, int role) const {
    // Indexes from other models and rows past the current slices get an invalid QVariant.
    if (!index.isValid() || index.model() != this || index.row() >= rowCount()) return {};
    const UsageSlice& slice = level_.slices[size_t(index.row())];
    switch (role) {
    case usageFractionRole: return slice.fraction;
    case usageColorRole: return slice.color;
    case usageCellsRole: return slice.cells;
    }
    return usageNodeData(slice.node, role, slice.node.hasChildren());
}

QHash<int, QByteArray> UsageLevelModel::roleNames() const { return usageRoleNames(); }

void UsageLevelModel::setLevel(UsageLevel level) {
    // The count and the three measures are read before level_ changes, so the signals at the end
    // compare old values against new.
    const int before = count();
    const bool measuresChanged =
        level.total != level_.total || level.cellCount != level_.cellCount || level.quantum != level_.quantum;
    Hooks hooks{*this};
    auto same = [](const UsageSlice& a, const UsageSlice& b) {
        return a.node == b.node && a.color == b.color && a.fraction == b.fraction && a.cells == b.cells;
    };
    // When syncRows returns true, the slices count as synced and only the three measures are
    // copied; otherwise the whole level replaces level_ inside a model reset.
    if (syncRows(
            level_.slices, level.slices, [](const UsageSlice& s) { return s.node.title; }, same, hooks)) {
        level_.total = level.total;
        level_.cellCount = level.cellCount;
        level_.quantum = level.quantum;
    } else {
        beginResetModel();
        level_ = std::move(level);
        endResetModel();
    }
    if (count() != before) emit countChanged();
    // levelChanged fires only for total, cellCount or quantum; slice changes reach views through
    // the row signals.
    if (measuresChanged) emit levelChanged();
}

} // namespace velmora
