#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "Velmora/Core/SystemStats.h"
#include "Velmora/DiskModel/FastWalk.h"
#include "Velmora/DiskModel/UsageNode.h"

namespace velmora {

// The child a level would be stepped into automatically: the first largest child that is not a
// made-up share, when it can be opened and holds at least 92 % of the level.
struct StepCandidate {
    const UsageNode* child;
    double share;
};
std::optional<StepCandidate> stepThroughCandidate(const UsageNode& level);

// A cancellable unit of the explorer's background work. Main thread only.
class ExplorerTask {
public:
    void cancel();
    bool isCancelled() const { return cancelled_; }
    void setOnCancel(std::function<void()> f) { onCancel_ = std::move(f); }

private:
    bool cancelled_ = false;
    std::function<void()> onCancel_;
};
using ExplorerTaskHandle = std::shared_ptr<ExplorerTask>;

// The measured usage tree of one mounted volume: capacity split into Used / Purgeable / Free, one
// walk of the whole volume whose top-level folders become the children of "Used", deeper levels
// built on demand from the walk's tree, and the loose files of each level listed in the
// background. Lives on the main thread.
class DiskExplorer : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::vector<std::string> path READ path NOTIFY pathChanged)
    Q_PROPERTY(QString scanningName READ scanningNameQ NOTIFY scanningNameChanged)
    Q_PROPERTY(qint64 scanned READ scanned NOTIFY scannedChanged)
    Q_PROPERTY(bool didFinishRoot READ didFinishRoot NOTIFY didFinishRootChanged)
    Q_PROPERTY(bool isBoot READ isBoot CONSTANT)

public:
    using Path = UsageNode::Path;

    struct SteppedThrough {
        Path skipped;
        std::string name;
        std::string into;
        double share = 0;
        bool operator==(const SteppedThrough&) const = default;
    };

    DiskExplorer(std::string volumeRoot, bool isBoot, QObject* parent = nullptr);
    ~DiskExplorer() override; // stops every walk and listing

    const UsageNode& root() const { return root_; }
    const Path& path() const { return path_; }
    const std::optional<DiskStats>& stats() const { return stats_; }
    const std::string& scanningName() const { return scanningName_; }
    QString scanningNameQ() const { return QString::fromStdString(scanningName_); }
    const std::optional<Path>& scanningPath() const { return scanningPath_; }
    qint64 scanned() const { return scanned_; }
    bool didFinishRoot() const { return didFinishRoot_; }
    const ExplorerTaskHandle& task() const { return task_; }
    const ExplorerTaskHandle& fileTask() const { return fileTask_; }
    const std::vector<FastWalk::DirNodePtr>& branches() const { return branches_; }
    const std::string& volumeRoot() const { return volumeRoot_; }
    bool isBoot() const { return isBoot_; }
    const std::optional<SteppedThrough>& steppedThrough() const { return steppedThrough_; }
    const std::set<Path>& collapsed() const { return collapsed_; }
    const std::set<Path>& collapseChecked() const { return collapseChecked_; }
    // What the walks could not open or read, for the notice under the levels.
    const StageErrors& walkErrors() const { return walkErrors_; }

    // Reads the capacity, builds the volume level and starts the whole-volume walk if needed.
    QCoro::Task<> load();
    void open(Path path, bool trimCollapsed = false);
    void goUp();
    void rescan();
    void cancel();
    bool isScanningCurrentLevel() const;
    std::string volumeName() const;
    int64_t unmeasuredBytes() const;
    std::optional<double> scanFraction() const;
    void stepThrough(const Path& level);
    int64_t measuredBytes() const;

    // Building blocks of the measurement.
    void buildRootLevel(int64_t total, int64_t available, int64_t availableImportant);
    static void addRemainder(UsageNode& node, bool finished);
    void startRootWalk();
    void mergeRootProgress(bool finished);
    static UsageNode branchNode(const FastWalk::DirNode& dir);
    void loadLevel(const Path& level);
    FastWalk::DirNodePtr findBranch(const Path& level) const;
    Path walkPath(const Path& level) const;
    void finishLevel(const Path& level);
    void startFolderWalk(FastWalk::DirNodePtr dir, const Path& level);
    void startFileTask(const Path& level, std::string folderPath, std::vector<UsageNode> children);
    // The folder's own files with space allocated, as file nodes; runs on any thread.
    static std::vector<UsageNode> listFiles(const std::string& folderPath);

signals:
    void rootChanged();
    void pathChanged();
    void statsChanged();
    void scanningNameChanged();
    void scanningPathChanged();
    void scannedChanged();
    void didFinishRootChanged();
    void taskChanged();
    void fileTaskChanged();
    void branchesChanged();
    void steppedThroughChanged();
    void collapsedChanged();
    void collapseCheckedChanged();
    void walkErrorsChanged();

private:
    template <class T>
    void assign(T& field, T value, void (DiskExplorer::*changed)());
    void setRoot(UsageNode r);
    void setPath(Path p);
    void setStats(DiskStats s);
    void setScanningName(std::string n);
    void setScanningPath(std::optional<Path> p);
    void setScanned(int64_t v);
    void setDidFinishRoot(bool v);
    void setTask(ExplorerTaskHandle t);
    void setFileTask(ExplorerTaskHandle t);
    void setBranches(std::vector<FastWalk::DirNodePtr> b);
    void setSteppedThrough(std::optional<SteppedThrough> s);
    void setWalkErrors(StageErrors errors);
    Path shownLevel() const;
    // The children of a level from its measured subfolders, largest first; levels that were loaded
    // below `previous` (the level as it was) are rebuilt, not dropped. With `relistFiles` it reads
    // the file system, so it runs off the main thread then.
    static std::vector<UsageNode> levelChildren(const FastWalk::Subfolders& subdirectories, const UsageNode* previous,
                                                bool relistFiles);
    void applyLevel(const Path& level, const std::string& folderPath, std::vector<UsageNode> children);
    static UsageNode rebuildLoaded(const UsageNode& old, const FastWalk::DirNode& dir, bool relistFiles);
    // The walk's folders from the top-level one down to the level's own; empty when one is missing.
    std::vector<FastWalk::DirNodePtr> branchChain(const Path& level) const;
    // Totals after `dir`, the folder of `level`, was measured again.
    void updateTotals(const Path& level, FastWalk::DirNode& dir);
    // Runs a walk whose values and end are applied on the main thread while `t` is not cancelled;
    // `prepare` first sees each value on the walk's own thread, for work that must not block the window.
    void runWalk(const ExplorerTaskHandle& t, const std::string& folder, std::unordered_set<std::string> skip,
                 std::function<void(DiskExplorer&, FastWalk::Progress)> onValue,
                 std::function<void(DiskExplorer&)> onEnd, std::function<void(const FastWalk::Progress&)> prepare = {});
    QCoro::Task<> runFileTask(ExplorerTaskHandle t, Path level, std::string folderPath,
                              std::vector<UsageNode> children);

    UsageNode root_;
    Path path_;
    std::optional<DiskStats> stats_;
    std::string scanningName_;
    std::optional<Path> scanningPath_;
    int64_t scanned_ = 0;
    bool didFinishRoot_ = false;
    ExplorerTaskHandle task_;
    ExplorerTaskHandle fileTask_;
    std::vector<FastWalk::DirNodePtr> branches_;
    const std::string volumeRoot_;
    const bool isBoot_;
    std::optional<SteppedThrough> steppedThrough_;
    std::set<Path> collapsed_;
    std::set<Path> collapseChecked_;
    StageErrors walkErrors_;
};

} // namespace velmora
