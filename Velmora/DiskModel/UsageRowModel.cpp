/*
 * Lists one node's children as rows of summaries in usage order, each with its share of the node's
 * clamped size. `setNode` rebuilds and sorts the rows and records the node's title and size first.
 * It then diffs the rows by title through syncRows, with a Hooks adapter for Qt's row signals, and
 * resets the model when syncRows returns false.
 */
#include "Velmora/DiskModel/UsageRowModel.h"

#include <algorithm>

#include "platform/RowSync.h"

namespace velmora {

struct UsageRowModel::Hooks {
    UsageRowModel& m;
    void removing(size_t first, size_t last) { m.beginRemoveRows({}, int(first), int(last)); }
    void removed() { m.endRemoveRows(); }
    void inserting(size_t first, size_t last) { m.beginInsertRows({}, int(first), int(last)); }
    void inserted() { m.endInsertRows(); }
    void changed(size_t first, size_t last) { emit m.dataChanged(m.index(int(first)), m.index(int(last))); }
};

UsageRowModel::UsageRowModel(QObject* parent) : QAbstractListModel(parent) {}

int UsageRowModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant UsageRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.model() != this || index.row() >= rowCount()) return {};
    const Row& row = rows_[size_t(index.row())];
    const UsageNode& node = row.node;
    switch (role) {
    // A parent size of 0 gives every row a fraction of 0 instead of dividing by zero.
    case usageFractionRole: return size_ > 0 ? double(node.clampedSize()) / double(size_) : 0.0;
    case usageColorRole: return node.color ? QVariant(*node.color) : QVariant();
    // Cells belong to chart levels only, so rows answer with an invalid value.
    case usageCellsRole: return {};
    }
    return usageNodeData(node, role, row.hasChildren);
}

QHash<int, QByteArray> UsageRowModel::roleNames() const { return usageRoleNames(); }

void UsageRowModel::setNode(const UsageNode& node) {
    const int before = count();
    // Compared before title_ and size_ are overwritten below.
    const bool nodeChanges = node.title != title_ || node.clampedSize() != size_;
    std::vector<Row> rows;
    rows.reserve(node.children.size());
    for (const auto& c : node.children) {
        // The flag is stored beside the summary and handed to usageNodeData for the browsable
        // role.
        rows.push_back(Row{c.summary(), c.hasChildren()});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return usageOrderBefore(a.node, b.node); });
    // The fractions change with the parent's size even where a row stays the same.
    const bool sharesMoved = node.clampedSize() != size_;
    // These are set before syncing, so data() calls made during the row signals already divide by
    // the new size.
    title_ = node.title;
    size_ = node.clampedSize();
    Hooks hooks{*this};
    // When the parent's size changed, no row counts as the same, so every kept row reports
    // dataChanged and views re-read its fraction.
    auto same = [sharesMoved](const Row& a, const Row& b) { return !sharesMoved && a == b; };
    if (!syncRows(
            rows_, rows, [](const Row& r) { return r.node.title; }, same, hooks)) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    if (count() != before) emit countChanged();
    if (nodeChanges) emit nodeChanged();
}

} // namespace velmora
