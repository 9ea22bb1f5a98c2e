/*
 * Turns a usage tree into the state a drill-down view reads. refresh resolves the host's path
 * against the tree, or against a pool slice rebuilt at the last level. It then builds the level of
 * the reached node, re-divides that level to the field's reported cell count, refills the list
 * rows and recomputes the ticks. At the end it emits only the signals whose read values moved.
 * Every path change goes through writePath, which hands the path to the host's writer or keeps it
 * locally and then refreshes. UsageListModel keeps summaries of the children and rows pointing
 * into them, so the rows are valid only until the next show.
 */
#include "Velmora/UsageScreens/UsageBrowser.h"

#include <algorithm>

#include "Velmora/UsageScreens/ChartGeometry.h"
#include "Velmora/UsageScreens/ChartStyle.h"
#include "platform/Places.h"

namespace velmora {

// A flat list: only the invisible root has rows.
int UsageListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QHash<int, QByteArray> UsageListModel::roleNames() const { return usageRoleNames(); }

QVariant UsageListModel::data(const QModelIndex& index, int role) const {
    // An out-of-range row reads as an empty variant.
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const Row& r = rows_[size_t(index.row())];
    switch (role) {
    case usageBrowsableRole: return charts::opens(*r.node);
    case usageFractionRole: return r.fraction;
    case usageColorRole: return r.color;
    // List rows have no honeycomb cells, so this role is always 0.
    case usageCellsRole: return 0;
    default: return usageNodeData(*r.node, role, r.node->hasChildren());
    }
}

void UsageListModel::show(const UsageNode& node, const UsageLevel& level) {
    const std::vector<UsageNode>& children = node.children;
    std::unordered_map<std::string, QColor> colours;
    // The slice colours are keyed by title. emplace keeps the first colour when two slices share a
    // title.
    for (const UsageSlice& s : level.slices) colours.emplace(s.node.title, s.color);
    // A refresh that changes nothing here (a walk elsewhere, say) leaves the list alone. The same
    // children in the same colours make the same rows, so the check reads them in place, in order.
    if (node.size == shownSize_ && children.size() == shown_.size() && colours == shownColours_) {
        bool same = true;
        for (size_t i = 0; same && i < children.size(); ++i) same = shown_[i].isSummaryOf(children[i]);
        if (same) return;
    }
    beginResetModel();
    // The count is taken before the reset so that countChanged fires only when the number of rows
    // differs.
    const int before = int(rows_.size());
    // Only what a row shows is kept: summaries of the children, in their own order.
    shownSize_ = node.size;
    shownColours_ = std::move(colours);
    shown_.clear();
    shown_.reserve(children.size());
    for (const UsageNode& c : children) shown_.push_back(c.summary());
    // Largest first, equal sizes in list order; sorted as compact keys, not through the nodes.
    std::vector<std::pair<int64_t, uint32_t>> order;
    order.reserve(shown_.size());
    // Negated sizes make an ascending sort put the largest first, and the index breaks ties in
    // list order. For example, sizes 5, 9, 5 give the keys (-9,1), (-5,0), (-5,2), which become
    // rows 1, 0, 2.
    for (size_t i = 0; i < shown_.size(); ++i) order.emplace_back(-shown_[i].clampedSize(), uint32_t(i));
    std::sort(order.begin(), order.end());
    // Flooring the node's size at 1 keeps the shares finite when the node is empty or negative.
    const double whole = double(std::max<int64_t>(1, node.size));
    rows_.clear();
    rows_.reserve(shown_.size());
    for (const auto& [negativeSize, i] : order) {
        // Rows point into shown_, which is reserved and then left untouched until the next show,
        // so these pointers stay valid.
        const UsageNode& c = shown_[i];
        auto it = shownColours_.find(c.title);
        rows_.push_back(
            {&c, it != shownColours_.end() ? it->second : chartNeutralGrey(), double(-negativeSize) / whole});
    }
    endResetModel();
    if (before != int(rows_.size())) emit countChanged();
}

UsageBrowser::UsageBrowser(int nominalCells, int maxVisible, QObject* parent)
    : QObject(parent), nominalCells_(nominalCells), maxVisible_(maxVisible) {}

// Refreshing straight away means the host's first read already sees a built level and rows.
void UsageBrowser::setTree(std::function<const UsageNode*()> root, std::function<Path()> path,
                           std::function<void(Path)> writePath) {
    root_ = std::move(root);
    path_ = std::move(path);
    writePath_ = std::move(writePath);
    refresh();
}

const UsageNode& UsageBrowser::reached() const {
    // The none node is returned when there is no root, so callers always get a node.
    static const UsageNode none{};
    // A reached pool comes first, because it is no node of the tree.
    if (pool_) return *pool_;
    const UsageNode* root = root_ ? root_() : nullptr;
    if (!root) return none;
    const UsageNode* n = root->find(matched_);
    // When the matched titles find nothing, the root stands in.
    return n ? *n : *root;
}

void UsageBrowser::refresh() {
    // These are the values the properties read before the rebuild. They are compared at the end to
    // choose which signals to emit.
    const TreeState tree = treeState();
    const UsageLevel field = fieldLevel_.level();
    const QString mode = effectiveMode();
    const QVariantMap selected = selectedChild();
    const UsageNode* root = root_ ? root_() : nullptr;
    const Path raw = path_ ? path_() : ownPath_;
    // The pool is cleared before resolving and is set again only when the path still ends in one.
    pool_.reset();
    if (!root) {
        matched_.clear();
    } else {
        // resolve gives the matched prefix of the raw path and the node it reaches. Titles past
        // the match are dropped from matched_.
        auto r = root->resolve(raw);
        matched_ = r.matched;
        // A path may end in the pool of its last level ("…and N smaller items"): that pool is no
        // child in the tree, so it is found in the level built there.
        if (raw.size() == matched_.size() + 1 && !r.node->children.empty()) {
            // A negative size is divided as 0.
            const int64_t total = std::max<int64_t>(0, r.node->size);
            // This level is built with the same parameters as the level shown, so its pool slice
            // has the title the view showed.
            UsageLevel parentLevel = UsageLevel::build(r.node->children, total, nominalCells_, maxVisible_);
            for (const UsageSlice& s : parentLevel.slices)
                if (s.node.kind == UsageNode::Kind::pool && s.node.title == raw.back()) {
                    pool_ = s.node;
                    // The copy lists its members in full, so it reports no omitted children.
                    pool_->omittedChildren = 0;
                    pool_->children = UsageLevel::pooledChildren(r.node->children, total, nominalCells_, maxVisible_);
                    // Adding the pool title to the matched path makes the crumbs and canGoBack
                    // include it.
                    matched_.push_back(s.node.title);
                }
        }
    }
    const UsageNode& n = reached();
    // The level is built from the reached node, which is the pool when one was found.
    level_.setLevel(UsageLevel::build(n.children, std::max<int64_t>(0, n.size), nominalCells_, maxVisible_));
    // The field level and the rows are both derived from level_, so they must follow setLevel.
    rebuildFieldLevel();
    rows_.show(n, level_.level());
    // Ticks read the reached node and the fresh slices, so they come last.
    updateTicks();
    // Only what changed is announced: every announcement redraws and re-lays out the views over it.
    if (treeState() != tree) emit treeChanged();
    if (!(fieldLevel_.level() == field)) emit fieldCellsChanged();
    if (effectiveMode() != mode) emit modeChanged();
    if (selectedChild() != selected) emit selectionChanged();
}

UsageBrowser::TreeState UsageBrowser::treeState() const {
    return {rootTitle(), matched_, atPool(), hasChildren(), sliceCount(), rowCount()};
}

void UsageBrowser::resetViewState() {
    // All three signals fire unconditionally, even when the state was already at its defaults.
    mode_ = QStringLiteral("field");
    selectedId_.reset();
    fieldCells_.reset();
    rebuildFieldLevel();
    emit modeChanged();
    emit selectionChanged();
    emit fieldCellsChanged();
}

void UsageBrowser::rebuildFieldLevel() {
    const UsageLevel& l = level_.level();
    // With no reported fit, or a fit equal to the nominal count, the field shows the nominal level
    // as it is. Otherwise the level is re-divided: a 340-cell level becomes 200 cells when the
    // view reports 200.
    if (!fieldCells_ || *fieldCells_ == l.cellCount)
        fieldLevel_.setLevel(l);
    else
        fieldLevel_.setLevel(l.reapportioned(*fieldCells_));
}

void UsageBrowser::setFieldCells(int cells) {
    // Zero or a negative count means no fit has been reported.
    std::optional<int> v = cells > 0 ? std::optional<int>(cells) : std::nullopt;
    if (v == fieldCells_) return;
    fieldCells_ = v;
    rebuildFieldLevel();
    updateTicks();
    emit fieldCellsChanged();
}

QVariantList UsageBrowser::fieldSlices() const { return sliceList(fieldLevel_.level()); }

QString UsageBrowser::rootTitle() const {
    const UsageNode* root = root_ ? root_() : nullptr;
    return root ? QString::fromStdString(root->title) : QString();
}

QStringList UsageBrowser::path() const {
    QStringList out;
    for (const auto& t : matched_) out << QString::fromStdString(t);
    return out;
}

QVariantList UsageBrowser::crumbs() const {
    QVariantList out;
    const size_t n = matched_.size();
    size_t i = 0;
    // With a transparent root, the first title is left out of the crumbs when the path starts at
    // it. For example, the path [Used, Photos] with the transparent root "Used" gives a single
    // crumb, "Photos", whose path is [Used, Photos].
    if (transparentRoot_ && n > 0 && matched_[0] == *transparentRoot_) i = 1;
    for (; i < n; ++i) {
        QStringList p;
        // Each crumb carries the whole prefix up to itself, so navigating to it jumps straight
        // there.
        for (size_t k = 0; k <= i; ++k) p << QString::fromStdString(matched_[k]);
        out << QVariantMap{{"title", QString::fromStdString(matched_[i])}, {"path", p}};
    }
    return out;
}

void UsageBrowser::setMode(const QString& m) {
    // Any mode other than field or list is ignored.
    if ((m != "field" && m != "list") || m == mode_) return;
    mode_ = m;
    emit modeChanged();
}

QVariantMap UsageBrowser::selectedChild() const {
    if (!selectedId_) return {};
    const UsageNode& n = reached();
    const UsageNode* c = n.child(selectedId_->toStdString());
    if (!c) return {};
    // The child's own colour, or grey, is the default. The colour of its slice at this level wins
    // when it has one.
    QColor colour = c->color.value_or(chartNeutralGrey());
    for (const UsageSlice& s : level_.level().slices)
        if (s.node.title == c->title) colour = s.color;
    QVariantMap m{{"title", QString::fromStdString(c->title)},
                  {"size", qint64(c->clampedSize())},
                  {"color", colour},
                  {"detail", QString::fromStdString(c->detail.value_or(""))}};
    if (c->url) {
        // The display path has the home folder shortened, and the full path is kept beside it.
        m["path"] = QString::fromStdString(places::abbreviateHome(*c->url));
        m["fullPath"] = QString::fromStdString(*c->url);
    }
    return m;
}

void UsageBrowser::writePath(Path p) {
    if (writePath_) {
        writePath_(std::move(p));
    } else {
        ownPath_ = std::move(p);
    }
    // Every path write refreshes, so the reached node and the level follow the new path.
    refresh();
}

void UsageBrowser::open(const QString& title) {
    // The inspected child belongs to the level being left, so it is cleared.
    selectedId_.reset();
    Path p = matched_;
    p.push_back(title.toStdString());
    writePath(std::move(p));
}

void UsageBrowser::setSelection(UsageSelection s) {
    selection_ = std::move(s);
    updateTicks();
}

void UsageBrowser::updateTicks() {
    QVariantMap m;
    if (selection_.fraction) {
        // There is one entry for each child of the reached node and one for each pool slice, and
        // every entry is keyed by title.
        for (const UsageNode& c : reached().children) m.insert(QString::fromStdString(c.title), selection_.fraction(c));
        for (const UsageSlice& s : level_.level().slices)
            if (s.node.kind == UsageNode::Kind::pool)
                m.insert(QString::fromStdString(s.node.title), selection_.fraction(withMembers(s.node)));
    }
    // ticksChanged fires only when some share differs.
    if (m == ticks_) return;
    ticks_ = std::move(m);
    emit ticksChanged();
}

void UsageBrowser::toggle(const QString& title) {
    if (!selection_.toggle) return;
    // The slices are searched first, because pools exist only there; then the tree's children are
    // searched.
    if (const UsageNode* n = findChildOrSlice(title.toStdString()))
        selection_.toggle(n->kind == UsageNode::Kind::pool ? withMembers(*n) : *n);
    // The host refreshes on its own change; a host that does not is read again here.
    updateTicks();
}

void UsageBrowser::select(const QString& title) {
    // Selecting the inspected title again clears the selection.
    if (selectedId_ == title)
        selectedId_.reset();
    else
        selectedId_ = title;
    emit selectionChanged();
}

UsageNode UsageBrowser::withMembers(const UsageNode& pool) const {
    const UsageNode& n = reached();
    UsageNode full = pool;
    // The members are recomputed with the parameters used to build the level, so they match the
    // pool that was drawn.
    full.children = UsageLevel::pooledChildren(n.children, std::max<int64_t>(0, n.size), nominalCells_, maxVisible_);
    full.omittedChildren = 0;
    return full;
}

const UsageNode* UsageBrowser::findChildOrSlice(const std::string& title) const {
    for (const UsageLevelModel* l : {&level_, &fieldLevel_})
        for (const UsageSlice& s : l->level().slices)
            if (s.node.title == title) return &s.node;
    return reached().child(title);
}

void UsageBrowser::activate(const QString& title) {
    const UsageNode* n = findChildOrSlice(title.toStdString());
    if (!n) return;
    // Nodes that charts::opens accepts are drilled into; all others are only inspected.
    if (charts::opens(*n))
        open(title);
    else
        select(title);
}

void UsageBrowser::navigate(const QStringList& path) {
    selectedId_.reset();
    Path p;
    for (const QString& t : path) p.push_back(t.toStdString());
    writePath(std::move(p));
}

void UsageBrowser::goBack() {
    // A host back handler takes over entirely. The refresh that follows picks up any path change
    // the handler made.
    if (onBack_) {
        onBack_();
        refresh();
        return;
    }
    selectedId_.reset();
    Path p = matched_;
    // At the root the path stays empty.
    if (!p.empty()) p.pop_back();
    writePath(std::move(p));
}

void UsageBrowser::clearSelection() {
    // Nothing is emitted when nothing was selected.
    if (!selectedId_) return;
    selectedId_.reset();
    emit selectionChanged();
}

void UsageBrowser::runNoticeAction() {
    // The browser refreshes even when no action is set.
    if (onNoticeAction_) onNoticeAction_();
    refresh();
}

void UsageBrowser::setBusy(Busy b) {
    // Unchanged busy state emits nothing.
    if (b == busy_) return;
    busy_ = std::move(b);
    emit busyChanged();
}

void UsageBrowser::setNotice(std::optional<Notice> n) {
    // An unchanged notice emits nothing.
    if (n == notice_) return;
    notice_ = std::move(n);
    emit noticeChanged();
}

void UsageBrowser::setHistory(QVariantList samples, QVariantList colors, QString caption) {
    history_ = std::move(samples);
    historyColors_ = std::move(colors);
    historyCaption_ = std::move(caption);
    // historyChanged fires on every call, whether or not the values differ.
    emit historyChanged();
}

} // namespace velmora
