/*
 * Drives the space view of one volume. load reads the volume's capacity on a worker thread and
 * builds a root level of Used, Purgeable when it is non-zero, and Free; a root walk then measures
 * the folders under Used and merges each progress value into the tree. Opening a level builds its
 * children from the walk's folder tree (branches_), then lists that folder's own files on a worker
 * and adds them. A level almost filled by one child is stepped through once, automatically. Each
 * walk and file listing is tied to an ExplorerTask that cancel stops; results come back through
 * queued calls on the main thread and are dropped once the explorer is gone or its task is
 * cancelled.
 */
#include "Velmora/DiskModel/DiskExplorer.h"

#include <algorithm>

#include <QCoreApplication>
#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include "Velmora/DiskModel/DiskEnumerator.h"
#include "Velmora/DiskModel/UsageLevel.h"
#include "platform/Places.h"

namespace velmora {

using Kind = UsageNode::Kind;

namespace {

// The path of the Used slice, the level that every walk result hangs under.
const UsageNode::Path kUsed{"Used"};

// The shell's accent colour, which lights the space still being measured.
const QColor& accentColour() {
    static const QColor c = makeSRGBColor(88 / 255.0, 174 / 255.0, 232 / 255.0);
    return c;
}

// Child i takes palette entry i+1, wrapping around, so the first child gets entry 1; a child that
// already has a colour keeps it.
void colourByPosition(std::vector<UsageNode>& children) {
    const auto& palette = chartPalette();
    for (size_t i = 0; i < children.size(); ++i)
        if (!children[i].color) children[i].color = palette[(i + 1) % palette.size()];
}

// The order is largest first; the sort is stable, so equal sizes keep their earlier order.
void sortBySize(std::vector<UsageNode>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const UsageNode& a, const UsageNode& b) { return a.clampedSize() > b.clampedSize(); });
}

// A node carried over into a rebuilt level: its palette colour goes with its old position.
UsageNode uncoloured(UsageNode n) {
    n.color.reset();
    return n;
}

UsageNode::Path appended(UsageNode::Path p, const std::string& title) {
    p.push_back(title);
    return p;
}

// Without a label the last path component is used, or the whole root when that component is empty,
// as for "/".
std::string nameOfVolume(const std::string& root) {
    if (auto n = volumeName(root)) return *n;
    std::string last = places::lastComponent(root);
    return last.empty() ? root : last;
}

} // namespace

std::optional<StepCandidate> stepThroughCandidate(const UsageNode& level) {
    // A level under one byte gives no candidate, which also keeps the division below from dividing
    // by zero.
    if (level.size < 1) return std::nullopt;
    const UsageNode* best = nullptr;
    for (const auto& c : level.children) {
        if (c.kind == Kind::synthetic) continue;
        if (!best || c.size > best->clampedSize()) best = &c;
    }
    if (!best) return std::nullopt;
    switch (best->kind) {
    case Kind::file:
    case Kind::package: return std::nullopt;
    case Kind::directory:
        if (best->childrenLoaded && best->children.empty()) return std::nullopt;
        break;
    default:
        if (best->children.empty()) return std::nullopt;
    }
    double share = double(best->clampedSize()) / double(level.size);
    if (share < 0.92) return std::nullopt;
    return StepCandidate{best, share};
}

// The callback is moved out and cleared before it runs, so it runs at most once even if it calls
// cancel again.
void ExplorerTask::cancel() {
    cancelled_ = true;
    auto f = std::move(onCancel_);
    onCancel_ = nullptr;
    if (f) f();
}

DiskExplorer::DiskExplorer(std::string volumeRoot, bool isBoot, QObject* parent)
    : QObject(parent), volumeRoot_(std::move(volumeRoot)), isBoot_(isBoot) {
    root_.title = nameOfVolume(volumeRoot_);
    root_.kind = Kind::volume;
}

// Cancelling here stops both tasks, so no walk or file listing keeps working for an explorer that
// is gone.
DiskExplorer::~DiskExplorer() { cancel(); }

// MARK: observable fields

// Stores a value and notifies only when it changed.
template <class T>
void DiskExplorer::assign(T& field, T value, void (DiskExplorer::*changed)()) {
    // The equality check means the change signal fires only when the value really changes.
    if (field == value) return;
    field = std::move(value);
    emit(this->*changed)();
}

// setRoot, setStats and setBranches emit their signals without comparing, since the root is also
// edited in place before a rootChanged.
void DiskExplorer::setRoot(UsageNode r) {
    root_ = std::move(r);
    emit rootChanged();
}
void DiskExplorer::setStats(DiskStats s) {
    stats_ = s;
    emit statsChanged();
}
void DiskExplorer::setBranches(std::vector<FastWalk::DirNodePtr> b) {
    branches_ = std::move(b);
    emit branchesChanged();
}
void DiskExplorer::setPath(Path p) { assign(path_, std::move(p), &DiskExplorer::pathChanged); }
void DiskExplorer::setScanningName(std::string n) {
    assign(scanningName_, std::move(n), &DiskExplorer::scanningNameChanged);
}
void DiskExplorer::setScanningPath(std::optional<Path> p) {
    assign(scanningPath_, std::move(p), &DiskExplorer::scanningPathChanged);
}
void DiskExplorer::setScanned(int64_t v) { assign(scanned_, v, &DiskExplorer::scannedChanged); }
void DiskExplorer::setDidFinishRoot(bool v) { assign(didFinishRoot_, v, &DiskExplorer::didFinishRootChanged); }
void DiskExplorer::setTask(ExplorerTaskHandle t) { assign(task_, std::move(t), &DiskExplorer::taskChanged); }
void DiskExplorer::setFileTask(ExplorerTaskHandle t) {
    assign(fileTask_, std::move(t), &DiskExplorer::fileTaskChanged);
}
void DiskExplorer::setSteppedThrough(std::optional<SteppedThrough> s) {
    assign(steppedThrough_, std::move(s), &DiskExplorer::steppedThroughChanged);
}
void DiskExplorer::setWalkErrors(StageErrors errors) {
    assign(walkErrors_, std::move(errors), &DiskExplorer::walkErrorsChanged);
}

// MARK: navigation

DiskExplorer::Path DiskExplorer::shownLevel() const { return root_.resolve(path_).matched; }

// With trimCollapsed, trailing levels that were stepped through are removed. Example: [Used] was
// stepped into [Used, Users], so going up from [Used, Users] drops [Used] as well and lands on the
// volume.
void DiskExplorer::open(Path p, bool trimCollapsed) {
    if (trimCollapsed)
        while (!p.empty() && collapsed_.count(p)) p.pop_back();
    setSteppedThrough(std::nullopt);
    setPath(p);
    auto r = root_.resolve(p);
    // resolve finds the deepest existing match; an unloaded directory there is built from the walk
    // tree.
    if (r.node->kind == Kind::directory && !r.node->childrenLoaded) loadLevel(r.matched);
}

void DiskExplorer::goUp() {
    if (path_.empty()) return;
    Path up = path_;
    up.pop_back();
    open(std::move(up), true);
}

// Acts only on the level being shown, never the volume itself. collapseChecked_ makes each level
// checked once per explorer, so coming back up to it doesn't step through again.
void DiskExplorer::stepThrough(const Path& level) {
    if (level != shownLevel() || level.empty()) return;
    if (!collapseChecked_.insert(level).second) return;
    emit collapseCheckedChanged();
    const UsageNode* n = root_.find(level);
    if (!n) return;
    auto candidate = stepThroughCandidate(*n);
    if (!candidate) return;
    std::string into = candidate->child->title;
    // Recording the level in collapsed_ is what makes goUp skip past it later.
    if (collapsed_.insert(level).second) emit collapsedChanged();
    setSteppedThrough(SteppedThrough{level, level.back(), into, candidate->share});
    setPath(appended(level, into));
    auto r = root_.resolve(path_);
    if (r.node->kind == Kind::directory && !r.node->childrenLoaded) loadLevel(r.matched);
}

// At the volume or Used level, the whole volume is measured again from scratch. Deeper down, only
// the shown folder is walked again, and only when its node is found in the walk tree.
void DiskExplorer::rescan() {
    Path q = shownLevel();
    if (q.empty()) q = kUsed;
    if (q == kUsed) {
        setDidFinishRoot(false);
        setBranches({});
        // Used loses its children (false is passed for the third argument) so the view starts
        // empty while the new walk runs.
        root_.setChildren({}, kUsed, false);
        emit rootChanged();
        startRootWalk();
        return;
    }
    if (auto d = findBranch(q)) startFolderWalk(d, q);
}

// Cancels the folder walk and the file listing, and clears both, so nothing is shown as still
// being scanned.
void DiskExplorer::cancel() {
    if (task_) task_->cancel();
    setTask(nullptr);
    if (fileTask_) fileTask_->cancel();
    setFileTask(nullptr);
    setScanningPath(std::nullopt);
    setScanningName("");
}

bool DiskExplorer::isScanningCurrentLevel() const { return scanningPath_ && *scanningPath_ == shownLevel(); }

std::string DiskExplorer::volumeName() const {
    if (auto n = velmora::volumeName(volumeRoot_)) return *n;
    return root_.title;
}

int64_t DiskExplorer::measuredBytes() const {
    const UsageNode* used = root_.find(kUsed);
    if (!used) return 0;
    int64_t sum = 0;
    for (const auto& c : used->children)
        if (c.kind != Kind::synthetic) sum += c.clampedSize();
    return sum;
}

// Stays 0 until the root walk has finished. Example: total 500 and availableImportant 200 give 300
// used; with 280 measured, 20 is unmeasured. Neither step goes below 0.
int64_t DiskExplorer::unmeasuredBytes() const {
    if (!didFinishRoot_) return 0;
    int64_t used = stats_ ? std::max<int64_t>(0, stats_->total - stats_->availableImportant) : 0;
    return std::max<int64_t>(0, used - measuredBytes());
}

// Gives the share of the scanned level measured so far, counting neither pending nor synthetic
// children, clamped to 0–1.
std::optional<double> DiskExplorer::scanFraction() const {
    if (!scanningPath_) return std::nullopt;
    const UsageNode* n = root_.find(*scanningPath_);
    if (!n || n->size <= 0) return std::nullopt;
    int64_t sum = 0;
    for (const auto& c : n->children)
        if (!c.isPending && c.kind != Kind::synthetic) sum += c.clampedSize();
    return std::clamp(double(sum) / double(n->size), 0.0, 1.0);
}

// MARK: measuring

QCoro::Task<> DiskExplorer::load() {
    // The QPointer detects an explorer destroyed while the statistics were being read on the
    // worker.
    QPointer<DiskExplorer> weak(this);
    std::string volume = volumeRoot_;
    // The future is made outside the co_await: g++ 12 destroys temporaries of a co_await twice.
    QFuture<std::optional<DiskStats>> reading = QtConcurrent::run([volume] { return DiskStats::read(volume); });
    std::optional<DiskStats> s = co_await reading;
    if (!weak || !s) co_return;
    setStats(*s);
    buildRootLevel(s->total, s->available, s->availableImportant);
    // A root walk starts only when none has finished or is running, so calling load again
    // refreshes the figures without measuring again.
    if (!didFinishRoot_ && !scanningPath_) startRootWalk();
}

void DiskExplorer::buildRootLevel(int64_t total, int64_t available, int64_t availableImportant) {
    UsageNode used;
    used.title = "Used";
    // Example: total 500, availableImportant 200 and available 150 give Used 300, Purgeable 50 and
    // Free 150, which adds up to the total.
    used.size = std::max<int64_t>(0, total - availableImportant);
    used.color = chartBlue();
    used.url = volumeRoot_;
    used.kind = Kind::directory;
    used.detail = "Space in use on this volume. Open it to see which folders.";
    // Keeping the measured children means new capacity figures don't throw away folders already
    // measured.
    if (const UsageNode* old = root_.find(kUsed)) {
        used.children = old->children;
        used.childrenLoaded = old->childrenLoaded;
    } else {
        used.childrenLoaded = false;
    }
    addRemainder(used, didFinishRoot_);

    UsageNode purgeable;
    purgeable.title = "Purgeable";
    purgeable.size = std::max<int64_t>(0, availableImportant - available);
    purgeable.color = chartAmber();
    purgeable.detail = "Space macOS will reclaim automatically when it needs to.";

    UsageNode freeNode;
    freeNode.title = "Free";
    freeNode.size = available;
    freeNode.detail = "Free space available right now.";

    UsageNode volume;
    volume.title = volumeName();
    volume.size = total;
    volume.url = volumeRoot_;
    volume.kind = Kind::volume;
    // Only a system that reports reclaimable space has a Purgeable slice; none takes a cell for nothing.
    volume.children.push_back(std::move(used));
    if (purgeable.size > 0) volume.children.push_back(std::move(purgeable));
    volume.children.push_back(std::move(freeNode));
    setRoot(std::move(volume));
}

// Removes any earlier synthetic child, then adds one for whatever the children don't cover, but
// only when that rest is more than 1% of the node. Example: size 1000 with children totalling 980
// leaves 20, which is over 10, so a child is added. A finished level other than Used gets nothing.
void DiskExplorer::addRemainder(UsageNode& n, bool finished) {
    std::erase_if(n.children, [](const UsageNode& c) { return c.kind == Kind::synthetic; });
    int64_t sum = 0;
    for (const auto& c : n.children) sum += c.clampedSize();
    // A node of size 0 or less gets no remainder child.
    if (n.size <= 0) return;
    int64_t remainder = n.size - sum;
    if (remainder <= n.size / 100) return;
    UsageNode r;
    r.size = remainder;
    r.kind = Kind::synthetic;
    if (!finished) {
        r.title = "Measuring\u2026";
        r.color = accentColour();
        r.detail = "Velmora is still measuring this part. The lit cells are the space it hasn\u2019t reached yet.";
        r.isPending = true;
    } else if (n.title == "Used") {
        r.title = "Unaccounted";
        r.color = chartNeutralGrey();
        r.detail =
            "Space this walk couldn\u2019t read: folders needing Full Disk Access, root-only paths, swap and APFS "
            "metadata.";
    } else {
        return;
    }
    n.children.push_back(std::move(r));
}

void DiskExplorer::runWalk(const ExplorerTaskHandle& t, const std::string& folder, std::unordered_set<std::string> skip,
                           std::function<void(DiskExplorer&, FastWalk::Progress)> onValue,
                           std::function<void(DiskExplorer&)> onEnd,
                           std::function<void(const FastWalk::Progress&)> prepare) {
    // The stream callback runs on the walk's thread, where prepare does its reading. Each value is
    // then posted to the main thread; nullopt marks the end, which removes the cancel hook before
    // onEnd runs.
    QPointer<DiskExplorer> weak(this);
    // Values are handed from the walk's driver thread to the main thread, in order.
    auto stream = std::make_shared<FastWalk::ProgressStream>(
        [weak, t, onValue, onEnd, prepare](std::optional<FastWalk::Progress> p) {
            if (p && prepare) prepare(*p);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak, t, onValue, onEnd, p = std::move(p)]() mutable {
                    if (!weak || t->isCancelled()) return;
                    if (p)
                        onValue(*weak, std::move(*p));
                    else {
                        t->setOnCancel(nullptr);
                        onEnd(*weak);
                    }
                },
                Qt::QueuedConnection);
        });
    // Cancelling the task from now on also stops the stream.
    t->setOnCancel([stream] { stream->cancel(); });
    FastWalk::run(stream, folder, std::move(skip));
}

// The previous walk is cancelled and the scan state reset at once. The walk itself is posted as a
// queued call, so it begins after the current call returns, and not at all if the task is
// cancelled first.
void DiskExplorer::startRootWalk() {
    if (task_) task_->cancel();
    setScanningPath(kUsed);
    setScanningName("");
    setScanned(0);
    setWalkErrors({});
    auto t = std::make_shared<ExplorerTask>();
    setTask(t);
    QPointer<DiskExplorer> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak, t] {
            if (!weak || t->isCancelled()) return;
            DiskExplorer& self = *weak;
            // Only the boot volume skips the walk's reserved root paths; any other volume is
            // walked whole.
            auto skip = self.isBoot_ ? FastWalk::skippedRootPaths() : std::unordered_set<std::string>{};
            self.runWalk(
                t, self.volumeRoot_, std::move(skip),
                [](DiskExplorer& e, FastWalk::Progress p) {
                    e.setScanningName(p.scanning);
                    e.setScanned(p.measuredTotal);
                    e.setBranches(std::move(p.measured));
                    // Every progress value rebuilds Used. The finished one also records the walk's
                    // errors and lists the files lying directly in the volume root.
                    e.mergeRootProgress(p.finished);
                    if (!p.finished) return;
                    e.setWalkErrors(std::move(p.errors));
                    e.setDidFinishRoot(true);
                    std::vector<UsageNode> children;
                    for (auto& b : e.branches_) children.push_back(branchNode(*b));
                    e.startFileTask(kUsed, e.volumeRoot_, std::move(children));
                },
                [](DiskExplorer& e) {
                    e.setScanningPath(std::nullopt);
                    e.setScanningName("");
                    e.setTask(nullptr);
                    // Once the walk has ended, Used may be stepped through into its one dominant
                    // folder.
                    e.stepThrough(kUsed);
                });
        },
        Qt::QueuedConnection);
}

// A package counts as loaded, so it is never opened. A directory counts as loaded only when it has
// neither subfolders nor files of its own.
UsageNode DiskExplorer::branchNode(const FastWalk::DirNode& d) {
    UsageNode n;
    n.title = d.name;
    n.size = d.total;
    n.url = d.path();
    if (d.isPackage) {
        n.kind = Kind::package;
        n.detail = "Application package \u2014 measured whole.";
        n.childrenLoaded = true;
    } else {
        n.kind = Kind::directory;
        n.childrenLoaded = d.subdirectories.empty() && d.directFileCount == 0;
    }
    return n;
}

// A fresh node for `dir` that keeps the levels that were loaded below `old`, with their files: those
// listed before, or listed again when the folder has just been re-measured.
UsageNode DiskExplorer::rebuildLoaded(const UsageNode& old, const FastWalk::DirNode& dir, bool relistFiles) {
    UsageNode n = branchNode(dir);
    // Only a directory replacing a loaded directory keeps its levels; in every other case the
    // fresh, unloaded node is returned.
    if (n.kind != Kind::directory || !old.childrenLoaded || old.kind != Kind::directory) return n;
    std::vector<UsageNode> children;
    for (const auto& sub : dir.subdirectories) {
        const UsageNode* previous = old.child(sub.name.str());
        // Subfolders are matched to the old children by name, and those that were loaded are
        // rebuilt recursively.
        children.push_back(previous ? rebuildLoaded(*previous, sub, relistFiles) : branchNode(sub));
    }
    if (relistFiles) {
        for (auto& f : listFiles(dir.path())) children.push_back(std::move(f));
    } else {
        for (const auto& c : old.children)
            if (c.kind == Kind::file) children.push_back(uncoloured(c));
    }
    sortBySize(children);
    colourByPosition(children);
    n.children = std::move(children);
    n.childrenLoaded = true;
    return n;
}

// Rebuilds Used from branches_, keeping levels already loaded under it. Files that were listed at
// the volume root are carried over only on the finished value.
void DiskExplorer::mergeRootProgress(bool finished) {
    const UsageNode* oldUsed = root_.find(kUsed);
    std::vector<UsageNode> children;
    bool carriedFiles = false;
    for (const auto& b : branches_) {
        const UsageNode* previous = oldUsed ? oldUsed->child(b->name.str()) : nullptr;
        children.push_back(previous ? rebuildLoaded(*previous, *b, false) : branchNode(*b));
    }
    if (finished && oldUsed)
        for (const auto& c : oldUsed->children)
            if (c.kind == Kind::file) {
                children.push_back(uncoloured(c));
                carriedFiles = true;
            }
    // Only when files were added is the list sorted again; otherwise the order of branches_ is
    // kept.
    if (carriedFiles) sortBySize(children);
    colourByPosition(children);
    root_.setChildren(std::move(children), kUsed, finished);
    if (UsageNode* used = root_.find(kUsed)) addRemainder(*used, finished);
    emit rootChanged();
}

// Leaves out the titles of pool nodes, so the path follows only the names that branchChain looks
// up in the folder tree.
DiskExplorer::Path DiskExplorer::walkPath(const Path& level) const {
    Path w, prefix;
    for (const auto& t : level) {
        prefix.push_back(t);
        const UsageNode* n = root_.find(prefix);
        if (n && n->kind == Kind::pool) continue;
        w.push_back(t);
    }
    return w;
}

std::vector<FastWalk::DirNodePtr> DiskExplorer::branchChain(const Path& level) const {
    Path w = walkPath(level);
    // The path must start with Used and name a top folder; anything else has no walk node.
    if (w.size() < 2 || w[0] != "Used") return {};
    auto top = std::find_if(branches_.begin(), branches_.end(),
                            [&](const FastWalk::DirNodePtr& d) { return d->name == w[1]; });
    if (top == branches_.end()) return {};
    // Pointers to the folders below share the ownership of the one above: the chain stays whole.
    std::vector<FastWalk::DirNodePtr> chain{*top};
    for (size_t i = 2; i < w.size(); ++i) {
        const FastWalk::Subfolders& subs = chain.back()->subdirectories;
        size_t j = 0;
        while (j < subs.size() && subs[j].name != w[i]) ++j;
        // A name missing at any depth gives an empty chain.
        if (j == subs.size()) return {};
        chain.push_back(subs.share(j, chain.back()));
    }
    return chain;
}

FastWalk::DirNodePtr DiskExplorer::findBranch(const Path& level) const {
    auto chain = branchChain(level);
    return chain.empty() ? nullptr : chain.back();
}

// Colours the children, adds the remainder as finished, and marks the level loaded.
void DiskExplorer::finishLevel(const Path& level) {
    UsageNode* n = root_.find(level);
    if (!n) return;
    colourByPosition(n->children);
    addRemainder(*n, true);
    n->childrenLoaded = true;
    emit rootChanged();
}

// Builds the level from the walk tree alone, without listing files again; applyLevel then starts
// the file listing.
void DiskExplorer::loadLevel(const Path& level) {
    auto d = findBranch(level);
    if (!d) return;
    applyLevel(level, d->path(), levelChildren(d->subdirectories, root_.find(level), false));
}

std::vector<UsageNode> DiskExplorer::levelChildren(const FastWalk::Subfolders& subdirectories,
                                                   const UsageNode* previous, bool relistFiles) {
    std::vector<UsageNode> children;
    children.reserve(subdirectories.size());
    for (const auto& s : subdirectories) {
        const UsageNode* before = previous ? previous->child(s.name.str()) : nullptr;
        children.push_back(before ? rebuildLoaded(*before, s, relistFiles) : branchNode(s));
    }
    sortBySize(children);
    return children;
}

// The order matters: the children are stored first, the level is finished, then the listing starts
// from the same children, and only then can the level be stepped through. The copy into root_ is
// made before the vector is moved to the listing.
void DiskExplorer::applyLevel(const Path& level, const std::string& folderPath, std::vector<UsageNode> children) {
    root_.setChildren(children, level, true);
    finishLevel(level);
    startFileTask(level, folderPath, std::move(children));
    stepThrough(level);
}

void DiskExplorer::startFolderWalk(FastWalk::DirNodePtr dir, const Path& level) {
    if (task_) task_->cancel();
    setScanningPath(level);
    setScanningName("");
    const UsageNode* current = root_.find(level);
    // A snapshot of the level taken before it is cleared, held as const so the walk thread reads
    // it without touching root_.
    auto before =
        std::make_shared<const std::optional<UsageNode>>(current ? std::optional<UsageNode>(*current) : std::nullopt);
    // The level is emptied with false passed, so it shows as being measured again.
    root_.setChildren({}, level, false);
    emit rootChanged();
    auto t = std::make_shared<ExplorerTask>();
    setTask(t);
    // What the finished walk needs from the file system (the folder's own files, the files of the
    // levels loaded below it) is read on the walk's thread; the main thread only applies it.
    struct Remeasured {
        int64_t fileBytes = 0;
        int fileCount = 0;
        std::vector<UsageNode> children;
    };
    auto remeasured = std::make_shared<Remeasured>();
    const std::string folder = dir->path();
    // Runs only for the finished value. It sums the folder's own files and rebuilds its children
    // with their files listed again, all on the walk's thread.
    auto prepare = [folder, before, remeasured](const FastWalk::Progress& p) {
        if (!p.finished) return;
        for (const auto& entry : FastWalk::readEntries(folder))
            if (!entry.isDirectory && !entry.isSymlink) {
                remeasured->fileBytes += entry.allocatedSize;
                ++remeasured->fileCount;
            }
        // A level that didn't exist before gets children built fresh, with no earlier levels to
        // keep.
        remeasured->children = levelChildren(FastWalk::Subfolders(p.measured), *before ? &**before : nullptr, true);
    };
    QPointer<DiskExplorer> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak, t, dir, folder, level, remeasured, prepare] {
            if (!weak || t->isCancelled()) return;
            weak->runWalk(
                t, folder, {},
                [dir, folder, level, remeasured](DiskExplorer& e, FastWalk::Progress p) {
                    e.setScanningName(p.scanning);
                    if (!p.finished) return;
                    if (!p.errors.empty()) {
                        StageErrors errors = e.walkErrors_;
                        errors.merge(p.errors);
                        e.setWalkErrors(std::move(errors));
                    }
                    dir->subdirectories = std::move(p.measured);
                    dir->folded = false; // a package re-measured is totalled (and folded) afresh
                    dir->directFileBytes = remeasured->fileBytes;
                    dir->directFileCount = remeasured->fileCount;
                    // Totals are brought up to date before the level and Used are rebuilt, so both
                    // show the new sizes.
                    e.updateTotals(level, *dir);
                    e.applyLevel(level, folder, std::move(remeasured->children));
                    e.mergeRootProgress(e.didFinishRoot_);
                },
                [](DiskExplorer& e) {
                    e.setScanningPath(std::nullopt);
                    e.setScanningName("");
                    e.setTask(nullptr);
                },
                prepare);
        },
        Qt::QueuedConnection);
}

// When the chain doesn't end at dir, every branch is re-totalled. Otherwise only dir and its
// ancestors are, from the bottom up; a folded ancestor keeps its total.
void DiskExplorer::updateTotals(const Path& level, FastWalk::DirNode& dir) {
    auto chain = branchChain(level);
    if (chain.empty() || chain.back().get() != &dir) {
        for (const auto& b : branches_) FastWalk::finishTotals(*b);
        return;
    }
    // Only the re-measured folder and the folders above it change.
    FastWalk::finishTotals(dir);
    // For a chain [A, B, C], the loop visits B and then A, each summing its own files and its
    // subfolders' totals.
    for (size_t i = chain.size() - 1; i-- > 0;) {
        FastWalk::DirNode& n = *chain[i];
        if (n.folded) continue;
        int64_t t = n.directFileBytes;
        for (const auto& c : n.subdirectories) t += c.total;
        n.total = t;
    }
}

void DiskExplorer::startFileTask(const Path& level, std::string folderPath, std::vector<UsageNode> children) {
    // A newer listing replaces the older one, whose results are then dropped when they arrive.
    if (fileTask_) fileTask_->cancel();
    auto t = std::make_shared<ExplorerTask>();
    setFileTask(t);
    runFileTask(t, level, std::move(folderPath), std::move(children));
}

QCoro::Task<> DiskExplorer::runFileTask(ExplorerTaskHandle t, Path level, std::string folderPath,
                                        std::vector<UsageNode> children) {
    QPointer<DiskExplorer> weak(this);
    // The folder is listed on a worker thread; the tree is changed only after the co_await, on the
    // main thread.
    QFuture<std::vector<UsageNode>> listing = QtConcurrent::run([folderPath] { return listFiles(folderPath); });
    std::vector<UsageNode> files = co_await listing;
    if (!weak || t->isCancelled()) co_return;
    // A newer listing may have replaced this one, and that one must stay set.
    if (fileTask_ == t) setFileTask(nullptr);
    const UsageNode* now = root_.find(level);
    // When there are no files, or the level is gone, the children already in place stay as they
    // are.
    if (files.empty() || !now) co_return;
    std::vector<UsageNode> all = std::move(children);
    // A folder opened while the listing ran keeps its loaded level.
    for (auto& c : all)
        if (const UsageNode* opened = now->child(c.title); opened && c.kind == Kind::directory && !c.childrenLoaded &&
                                                           opened->kind == Kind::directory && opened->childrenLoaded &&
                                                           opened->size == c.size)
            c = uncoloured(*opened);
    for (auto& f : files) all.push_back(std::move(f));
    sortBySize(all);
    root_.setChildren(std::move(all), level, true);
    finishLevel(level);
    stepThrough(level);
}

// Directories, symlinks and entries with no allocated space are skipped. Sizes are the space
// allocated on disk, not the logical length.
std::vector<UsageNode> DiskExplorer::listFiles(const std::string& folderPath) {
    std::vector<UsageNode> files;
    for (auto& e : FastWalk::readEntries(folderPath)) {
        if (e.isDirectory || e.isSymlink || e.allocatedSize <= 0) continue;
        UsageNode n;
        n.title = e.name;
        n.size = e.allocatedSize;
        n.url = FastWalk::childPath(folderPath, e.name);
        n.kind = Kind::file;
        files.push_back(std::move(n));
    }
    return files;
}

} // namespace velmora
