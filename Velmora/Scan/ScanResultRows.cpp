/*
 * Flattens the session's groups into one list of rows for a QML view: each group gets a header
 * row, followed by its item rows while the group's id is in the expanded set. A row holds only a
 * group index and an item index. Titles, sizes and ticks are read from the session on every data
 * call. A groups change rebuilds all rows with a full model reset, while a selection change only
 * re-announces the tick role. Expansion is keyed by group id rather than position, and rebuild
 * leaves it untouched.
 */
#include "Velmora/Scan/ScanResultRows.h"

#include "Velmora/Scan/ScanText.h"
#include "platform/Places.h"

namespace velmora {

ScanResultRows::ScanResultRows(QObject* parent) : QAbstractListModel(parent) {}

void ScanResultRows::setSession(ScanSession* s) {
    if (session_ == s) return;
    // Every connection from the old session to this model is dropped first, so its late signals
    // cannot rebuild rows for a session that is no longer shown.
    if (session_) disconnect(session_, nullptr, this, nullptr);
    session_ = s;
    if (s) {
        connect(s, &ScanSession::groupsChanged, this, &ScanResultRows::rebuild);
        connect(s, &ScanSession::selectionChanged, this, &ScanResultRows::refreshTicks);
    }
    // Runs even when s is null; the expanded set is then emptied and rebuild leaves no rows.
    applyDefaultExpansion();
    emit sessionChanged();
}

void ScanResultRows::applyDefaultExpansion() {
    expanded_.clear();
    if (session_) {
        auto& groups = session_->groups();
        // Example: five groups open only the first, while three groups open all three; with no
        // groups nothing is opened.
        if (groups.size() > 3)
            expanded_.insert(groups.front().id);
        else
            for (auto& g : groups) expanded_.insert(g.id);
    }
    rebuild();
}

void ScanResultRows::rebuild() {
    // A full reset instead of row inserts and removals invalidates every index a view holds, so
    // views must not keep indices across a groups change.
    beginResetModel();
    rows_.clear();
    if (session_) {
        auto& groups = session_->groups();
        for (size_t g = 0; g < groups.size(); ++g) {
            // An item of -1 marks the header row; each item row that follows carries its position
            // within the group.
            rows_.push_back({int(g), -1});
            if (expanded_.count(groups[g].id))
                for (size_t i = 0; i < groups[g].items.size(); ++i) rows_.push_back({int(g), int(i)});
        }
    }
    endResetModel();
}

void ScanResultRows::refreshTicks() {
    // Only the tick role changes on a selection edit, so the row count stays put; an empty list
    // emits nothing because index(-1) would be invalid.
    if (!rows_.empty()) emit dataChanged(index(0), index(int(rows_.size()) - 1), {TickRole});
}

void ScanResultRows::toggleExpanded(int groupIndex) {
    if (!session_ || groupIndex < 0 || groupIndex >= int(session_->groups().size())) return;
    const Uuid& id = session_->groups()[size_t(groupIndex)].id;
    // erase returns 0 when the id was absent, so this one line both closes an open group and opens
    // a closed one.
    if (!expanded_.erase(id)) expanded_.insert(id);
    rebuild();
}

bool ScanResultRows::isExpanded(int groupIndex) const {
    if (!session_ || groupIndex < 0 || groupIndex >= int(session_->groups().size())) return false;
    return expanded_.count(session_->groups()[size_t(groupIndex)].id) > 0;
}

int ScanResultRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant ScanResultRows::data(const QModelIndex& index, int role) const {
    // Both the row and the group it points at are checked against current sizes, and an
    // out-of-range index yields an empty variant.
    if (!session_ || !index.isValid() || index.row() >= int(rows_.size())) return {};
    const Row& row = rows_[size_t(index.row())];
    auto& groups = session_->groups();
    if (row.group >= int(groups.size())) return {};
    const ScanGroup& g = groups[size_t(row.group)];
    bool header = row.item < 0;
    bool expanded = expanded_.count(g.id) > 0;
    switch (role) {
    // The roles in this switch answer the same way for header and item rows; the roles after it
    // split by row kind.
    case KindRole: return header ? QStringLiteral("group") : QStringLiteral("item");
    case GroupIndexRole: return row.group;
    case TitleRole: return QString::fromStdString(g.title);
    case SymbolRole: return QString::fromStdString(g.systemImage);
    case CountRole: return int(g.items.size());
    case ExpandedRole: return expanded;
    // A header is last when its group is collapsed or empty, and an item when it is the group's
    // final one. Example: for an open group of 3 items, the header gives false and item 2 gives
    // true.
    case LastRole: return header ? !expanded || g.items.empty() : row.item == int(g.items.size()) - 1;
    default: break;
    }
    if (header) {
        if (role == SizeRole) {
            int64_t total = 0;
            // A header's size is summed over its items on every request and is never cached.
            for (auto& i : g.items) total += i.size;
            return qint64(total);
        }
        if (role == TickRole) return session_->groupTickState(row.group);
        return {};
    }
    if (row.item >= int(g.items.size())) return {};
    const ScanItem& item = g.items[size_t(row.item)];
    switch (role) {
    case SizeRole: return qint64(item.size);
    // Items only ever report 0 or 2; the mixed value 1 comes only from a header through
    // groupTickState.
    case TickRole: return session_->selected().count(item.id) ? 2 : 0;
    case ItemIdRole: return QString::fromStdString(item.id.toString());
    case NameRole: return QString::fromStdString(places::lastComponent(item.path));
    // The path is shown with the home directory abbreviated, and FullPathRole gives the raw path.
    case PathRole: return QString::fromStdString(scantext::tildePath(item.path, places::realHomeDirectory()));
    case FullPathRole: return QString::fromStdString(item.path);
    case DetailRole: return QString::fromStdString(item.detail);
    case RiskRole: return int(item.risk);
    default: return {};
    }
}

QHash<int, QByteArray> ScanResultRows::roleNames() const {
    return {{KindRole, "kind"},         {GroupIndexRole, "groupIndex"},
            {TitleRole, "title"},       {SymbolRole, "symbol"},
            {CountRole, "count"},       {SizeRole, "size"},
            {TickRole, "tick"},         {ExpandedRole, "expanded"},
            {LastRole, "last"},         {ItemIdRole, "itemId"},
            {NameRole, "name"},         {PathRole, "path"},
            {FullPathRole, "fullPath"}, {DetailRole, "detail"},
            {RiskRole, "risk"}};
}

} // namespace velmora
