/*
 * Presents the DuplicateGroup list to Qt views, one row per set, computing each role from the
 * stored group on every data() call. setGroups merges a new list through syncRows, and Hooks turns
 * each of its steps into the model's begin/end row calls. When syncRows declines, the list is
 * reset instead. Every change ends in afterChange, which recomputes the selected and reclaimable
 * totals and emits countChanged or totalsChanged only for values that actually differ.
 */
#include "Velmora/Duplicates/DuplicateGroupListModel.h"

#include "platform/RowSync.h"

namespace velmora {

namespace {
QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Compares every field, including the member lists, so any change of keeper, ticks or a member's
// metadata marks the row as changed.
bool sameGroup(const DuplicateGroup& a, const DuplicateGroup& b) {
    return a.id == b.id && a.members == b.members && a.keeperID == b.keeperID && a.selected == b.selected &&
           a.size == b.size && a.contentHash == b.contentHash;
}

// Returns the text after the last slash, or the whole string when there is none: "/a/b.txt" gives
// "b.txt".
std::string lastComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

// Only members whose id is ticked count, so ticked ids that are not members add nothing.
int64_t selectedReclaimable(const DuplicateGroup& group) {
    int64_t sum = 0;
    for (const auto& m : group.members)
        if (group.selected.count(m.id)) sum += m.reclaimable;
    return sum;
}

// The list view's side of each step of syncRows.
struct DuplicateGroupListModel::Hooks {
    // Forwards each syncRows step to the protected QAbstractListModel calls of m, so views hear of
    // a change around the moment groups_ changes.
    DuplicateGroupListModel& m;
    void removing(size_t first, size_t last) { m.beginRemoveRows({}, int(first), int(last)); }
    void removed() { m.endRemoveRows(); }
    void inserting(size_t first, size_t last) { m.beginInsertRows({}, int(first), int(last)); }
    void inserted() { m.endInsertRows(); }
    void changed(size_t first, size_t last) { emit m.dataChanged(m.index(int(first)), m.index(int(last))); }
};

DuplicateGroupListModel::DuplicateGroupListModel(QObject* parent) : QAbstractListModel(parent) {}

int DuplicateGroupListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(groups_.size());
}

QVariant DuplicateGroupListModel::data(const QModelIndex& index, int role) const {
    // Rejects indexes from another model and rows past the end, so a stale index yields an empty
    // QVariant.
    if (!index.isValid() || index.model() != this || index.row() >= rowCount()) return {};
    const DuplicateGroup& g = groups_[size_t(index.row())];
    const bool hasMembers = !g.members.empty();
    switch (role) {
    // DisplayRole falls through to show the keeper's file name.
    case Qt::DisplayRole:
    case keeperNameRole: return hasMembers ? qstr(lastComponent(g.keeper().path)) : QString();
    case groupIdRole: return qstr(g.id.toString());
    case fileSizeRole: return qint64(g.size);
    case memberCountRole: return int(g.members.size());
    case keeperPathRole: return hasMembers ? qstr(g.keeper().path) : QString();
    // Counts only ticked ids that are members, so the figure can be below selected.size().
    case selectedCountRole: {
        int n = 0;
        for (const auto& m : g.members) n += int(g.selected.count(m.id));
        return n;
    }
    case selectedBytesRole: return qint64(selectedReclaimable(g));
    case reclaimableRole: return hasMembers ? qint64(g.extrasReclaimable()) : qint64(0);
    case freesNothingRole: return g.freesNothing();
    case contentHashRole: return qstr(g.contentHash.hex());
    }
    return {};
}

QHash<int, QByteArray> DuplicateGroupListModel::roleNames() const {
    return {{Qt::DisplayRole, "display"},         {groupIdRole, "groupId"},
            {fileSizeRole, "fileSize"},           {memberCountRole, "memberCount"},
            {keeperPathRole, "keeperPath"},       {keeperNameRole, "keeperName"},
            {selectedCountRole, "selectedCount"}, {selectedBytesRole, "selectedBytes"},
            {reclaimableRole, "reclaimable"},     {freesNothingRole, "freesNothing"},
            {contentHashRole, "contentHash"}};
}

void DuplicateGroupListModel::setGroups(std::vector<DuplicateGroup> groups) {
    // The row count is taken before the change so afterChange can tell whether countChanged is
    // due.
    const int before = count();
    Hooks hooks{*this};
    if (!syncRows(
            groups_, groups, [](const DuplicateGroup& g) { return g.id; }, sameGroup, hooks)) {
        // syncRows returned false, so views get one full reset instead of row-by-row changes.
        beginResetModel();
        groups_ = std::move(groups);
        endResetModel();
    }
    afterChange(before);
}

// Passing count() as the earlier count means countChanged never fires here; only totals can
// change. An unchanged group emits nothing.
bool DuplicateGroupListModel::updateGroup(const DuplicateGroup& group) {
    const int row = rowOf(group.id);
    if (row < 0) return false;
    if (!sameGroup(groups_[size_t(row)], group)) {
        groups_[size_t(row)] = group;
        emit dataChanged(index(row), index(row));
        afterChange(count());
    }
    return true;
}

// Goes through setGroups so each removed row is reported and the totals refresh.
void DuplicateGroupListModel::removeGroups(const std::set<Uuid>& ids) {
    std::vector<DuplicateGroup> kept;
    for (const auto& g : groups_)
        if (!ids.count(g.id)) kept.push_back(g);
    setGroups(std::move(kept));
}

int DuplicateGroupListModel::rowOf(const Uuid& id) const {
    for (size_t i = 0; i < groups_.size(); ++i)
        if (groups_[i].id == id) return int(i);
    return -1;
}

int DuplicateGroupListModel::rowOf(const QString& groupId) const {
    auto id = Uuid::parse(groupId.toStdString());
    // A string that does not parse as a Uuid gives -1, like an unknown id.
    return id ? rowOf(*id) : -1;
}

// Totals are recomputed from all groups on every change. For example, two sets with 10 and 0
// ticked bytes give selectedBytes 10.
void DuplicateGroupListModel::afterChange(int countBefore) {
    qint64 selected = 0, reclaimable = 0;
    for (const auto& g : groups_) {
        selected += selectedReclaimable(g);
        if (!g.members.empty()) reclaimable += g.extrasReclaimable();
    }
    if (count() != countBefore) emit countChanged();
    if (selected != selectedBytes_ || reclaimable != reclaimableBytes_) {
        selectedBytes_ = selected;
        reclaimableBytes_ = reclaimable;
        emit totalsChanged();
    }
}

} // namespace velmora
