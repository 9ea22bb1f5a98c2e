#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/Walk.h"

namespace velmora {

struct MountEntry;

// Measures the folders below a root in parallel on the shared walker: one getdents64 pass per
// directory plus one statx per item (no per-file open), allocated bytes, links neither counted nor followed, other
// devices not entered, each folder (device, inode) walked once. Results arrive per top-level folder
// ("branch") as soon as that branch is complete.
struct FastWalk {
    struct Entry {
        std::string name;
        bool isDirectory = false;
        bool isSymlink = false;
        int64_t allocatedSize = 0; // 0 for directories
        uint64_t device = 0;
        uint64_t fileID = 0;
    };

    struct DirNode;
    using DirNodePtr = std::shared_ptr<DirNode>;

    // One measured folder. Written only by the worker that reads it until its branch is complete.
    // A folder keeps no path of its own: its place is its parent and its name, and a walk's top-level
    // folders know the folder the walk started in.
    struct DirNode {
        std::string name;
        DirNode* parent = nullptr; // null for a walk's top-level folders
        int64_t directFileBytes = 0;
        int64_t total = 0;
        std::vector<DirNodePtr> subdirectories;
        int directFileCount = 0;
        bool isPackage = false;
        bool folded = false;      // a package whose subfolders were dropped once its total was known
        bool hasLocation = false; // made by a walk as a top-level folder (it knows where it is)

        DirNode() = default;
        DirNode(const DirNode&) = delete; // a copy would lose what a top-level folder knows
        DirNode& operator=(const DirNode&) = delete;

        // The full path, built from the folders above; valid while the top-level folder is held.
        std::string path() const;
        void appendPath(std::string& out) const; // path(), into a reused string

        ~DirNode(); // iterative, so that a very deep tree cannot exhaust the stack
    };

    struct Progress {
        std::string scanning;             // first branch still being measured; empty when none
        std::vector<DirNodePtr> measured; // completed branches
        int64_t measuredTotal = 0;
        bool finished = false;
        StageErrors errors; // what could not be opened or read; set on the last value
    };

    // The stream a walk reports on. The walk yields and finishes it; the consumer cancels it.
    // The sink is called on the walk's driver thread, in order; nullopt marks the end. After
    // cancel() no more values reach the sink, but the end still does, once the workers have stopped.
    class ProgressStream {
    public:
        using Sink = std::function<void(std::optional<Progress>)>;
        explicit ProgressStream(Sink sink);
        void yield(Progress value);
        void finish();
        void cancel();
        void setTerminationHandler(std::function<void()> handler);

    private:
        void terminate();
        std::mutex lock_;
        Sink sink_;
        std::function<void()> onTermination_;
        bool terminated_ = false;
        bool finished_ = false;
    };

    // Starts a walk and returns at once.
    static void run(std::shared_ptr<ProgressStream> stream, const std::string& root,
                    std::unordered_set<std::string> skip);
    // A directory's items in file-system order; empty when it cannot be opened or read.
    static std::vector<Entry> readEntries(const std::string& path);
    // Totals for `node` and everything below it; packages lose their subfolders once totalled.
    static void finishTotals(DirNode& node);

    // Full paths the startup volume's walk leaves out.
    static const std::unordered_set<std::string>& skippedRootPaths();
    static bool isPackageName(std::string_view name);
    // Workers for a number of active processors: processors − 2, at least 2 and at most 8.
    static int workerCount(int activeProcessors);
    // parent + "/" + name, with a single slash below "/".
    static std::string childPath(const std::string& parent, std::string_view name);
    // What is mounted inside `root` (on `device`), by the mount table; both true when that can't be told.
    struct MountsBelow {
        bool any = true;        // a folder may be on another device: folders need a status call
        bool sameDevice = true; // a folder may be reached twice: folders are told apart by (device, inode)
        bool operator==(const MountsBelow&) const = default;
    };
    static MountsBelow mountsBelow(const std::string& root, uint64_t device, const std::vector<MountEntry>& mounts);

    // Called by a worker just before it reads a directory (tests only).
    static void setReadHookForTesting(std::function<void(const std::string&)> hook);
    // Called by readEntries before it lists a directory, on the calling thread (tests only).
    static void setListingHookForTesting(std::function<void(const std::string&)> hook);
};

} // namespace velmora
