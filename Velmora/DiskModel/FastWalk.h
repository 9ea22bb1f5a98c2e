#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/IndexIterator.h"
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

    // A folder's name: up to 15 bytes inline, longer ones on the heap.
    class Name {
    public:
        Name() noexcept { setEmpty(); }
        explicit Name(std::string_view s) { set(s); }
        Name(const Name& o) { set(o.view()); }
        Name(Name&& o) noexcept {
            std::memcpy(bytes_, o.bytes_, sizeof bytes_);
            o.setEmpty();
        }
        Name& operator=(const Name& o) { return *this = o.view(); }
        Name& operator=(Name&& o) noexcept {
            if (this != &o) {
                release();
                std::memcpy(bytes_, o.bytes_, sizeof bytes_);
                o.setEmpty();
            }
            return *this;
        }
        Name& operator=(std::string_view s);
        ~Name() { release(); }

        const char* c_str() const { return onHeap() ? heapData() : bytes_; }
        size_t size() const { return onHeap() ? heapSize() : kInline - size_t(bytes_[kInline]); }
        bool empty() const { return size() == 0; }
        std::string_view view() const { return {c_str(), size()}; }
        operator std::string_view() const { return view(); }
        std::string str() const { return std::string(view()); }
        friend bool operator==(const Name& a, const Name& b) { return a.view() == b.view(); }
        friend bool operator==(const Name& a, std::string_view b) { return a.view() == b; }

    private:
        static constexpr size_t kInline = 15;     // the last byte holds kInline − size, 0 when full
        static constexpr char kHeap = char(0xff); // that byte for a name on the heap: pointer, then size
        bool onHeap() const { return bytes_[kInline] == kHeap; }
        const char* heapData() const {
            char* p;
            std::memcpy(&p, bytes_, sizeof p);
            return p;
        }
        size_t heapSize() const {
            uint32_t n;
            std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
            return n;
        }
        void setEmpty() {
            bytes_[0] = '\0';
            bytes_[kInline] = char(kInline);
        }
        void set(std::string_view s);
        void release() {
            if (onHeap()) delete[] heapData();
        }
        alignas(8) char bytes_[kInline + 1];
    };

    // A folder's subfolders: a block of nodes it owns (what a walk found), or the top-level folders of
    // another walk, shared (a folder measured again). Iterates as DirNode&.
    class Subfolders {
    public:
        // Memory for a block of folders, made ahead of Subfolders::make (outside a lock, say) and
        // written through, so that making the folders in it faults in no page.
        class Room {
        public:
            Room() = default;
            Room(Room&& o) noexcept
                : memory_(std::exchange(o.memory_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
            ~Room() { std::free(memory_); }
            size_t capacity() const { return capacity_; }
            void reserve(size_t capacity); // what it held is not kept

        private:
            friend class Subfolders;
            void* memory_ = nullptr;
            size_t capacity_ = 0;
        };

        Subfolders() = default;
        explicit Subfolders(std::vector<DirNodePtr> adopted) { adopt(std::move(adopted)); }
        Subfolders(Subfolders&& o) noexcept : data_(o.data_), size_(o.size_), adopted_(o.adopted_) { o.forget(); }
        Subfolders& operator=(Subfolders&& o) noexcept;
        Subfolders& operator=(std::vector<DirNodePtr> adopted) {
            clear();
            adopt(std::move(adopted));
            return *this;
        }
        ~Subfolders() { clear(); }

        // Replaces the subfolders with `count` empty ones in one block; answers the first.
        DirNode* make(size_t count);
        // The same in the room's memory (count ≤ its capacity), trimmed to fit; the room is left empty.
        DirNode* make(size_t count, Room& room);
        // Frees everything below, one block at a time (no recursion); folders held elsewhere stay.
        void clear();
        size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        DirNode& operator[](size_t i);
        const DirNode& operator[](size_t i) const { return const_cast<Subfolders&>(*this)[i]; }
        DirNode& front() { return (*this)[0]; }
        const DirNode& front() const { return (*this)[0]; }
        IndexIterator<Subfolders, DirNode> begin() { return {this, 0}; }
        IndexIterator<Subfolders, DirNode> end() { return {this, size_}; }
        IndexIterator<const Subfolders, const DirNode> begin() const { return {this, 0}; }
        IndexIterator<const Subfolders, const DirNode> end() const { return {this, size_}; }
        // A pointer that keeps subfolder `i` alive, given one that keeps this folder alive: the
        // adopted folder's own, else one that shares `holder`'s ownership of the whole tree.
        DirNodePtr share(size_t i, const DirNodePtr& holder) const;

    private:
        void adopt(std::vector<DirNodePtr> adopted);
        void forget() {
            data_ = nullptr;
            size_ = 0;
            adopted_ = false;
        }
        // Frees this level, handing on the subfolders of its folders to `pending`.
        void releaseLevel(std::vector<Subfolders>& pending);
        void* data_ = nullptr; // DirNode[size_] from malloc, or std::vector<DirNodePtr> when adopted
        uint32_t size_ = 0;
        bool adopted_ = false;
    };

    // One measured folder. Made, with its name, by the worker that reads its parent before it is
    // queued; written then only by the worker that reads it until its branch is complete.
    // A folder keeps no path of its own: its place is its parent and its name, and a walk's top-level
    // folders know the folder the walk started in. Only top-level folders are owned by shared
    // pointers; the folders below belong to their parent, and a pointer to one of them shares the
    // ownership of its top-level folder (Subfolders::share), so that its parents stay valid. Such a
    // pointer does not keep it once the subfolders of a folder above it are replaced or cleared.
    struct DirNode {
        Name name;
        DirNode* parent = nullptr; // null for a walk's top-level folders
        int64_t directFileBytes = 0;
        int64_t total = 0;
        Subfolders subdirectories;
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
    // Workers for a number of active processors: one per processor, at least 2 and at most 8.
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

inline FastWalk::DirNode& FastWalk::Subfolders::operator[](size_t i) {
    return adopted_ ? *(*static_cast<std::vector<DirNodePtr>*>(data_))[i] : static_cast<DirNode*>(data_)[i];
}

} // namespace velmora
