#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <cerrno>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Walk.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

// What a walk saw: every item as "<kind> <path>", every folder listed, every folder whose
// listing did not go to its end.
struct Seen {
    std::set<std::string> items, listed, incomplete;
    bool operator==(const Seen&) const = default;
};

// Records everything; the folder named "filtered" is left out by the filter, and `answer` may
// answer for an item.
struct RecordingVisitor {
    using Folder = std::string;
    Seen& seen;
    std::function<walker::Step(const std::string&)> answer;
    std::vector<std::string> items{};

    void begin(std::string&) { items.clear(); }
    const std::string& path(const std::string& folder) const { return folder; }
    unsigned attributes(const std::string&, const char*, unsigned char) const { return STATX_TYPE | STATX_INO; }
    walker::Step visit(std::string& folder, const walker::Entry& e) {
        std::string path = walker::childPath(folder, e.name);
        mode_t m = e.stat->stx_mode;
        char kind = S_ISDIR(m) ? 'd' : S_ISREG(m) ? 'f' : S_ISLNK(m) ? 'l' : 'o';
        items.push_back(std::string(1, kind) + " " + path);
        return answer ? answer(path) : walker::Step::proceed;
    }
    std::optional<std::string> enter(std::string& folder, const walker::Entry& e) const {
        if (std::string_view(e.name) == "filtered") return std::nullopt;
        return walker::childPath(folder, e.name);
    }
    walker::Step failed(std::string&, const walker::Failure&) const { return walker::Step::proceed; }
    // Runs under the walk's lock: `seen` needs no lock of its own.
    void merge(std::string& folder, std::vector<std::string>&, bool complete) {
        seen.listed.insert(folder);
        if (!complete) seen.incomplete.insert(folder);
        seen.items.insert(items.begin(), items.end());
    }
    void merged(std::string&) const {}
};

// The same, naming each folder: folders are opened relative to their parent's descriptor.
struct NamingVisitor : RecordingVisitor {
    explicit NamingVisitor(RecordingVisitor v) : RecordingVisitor(std::move(v)) {}
    const char* name(const std::string& folder) const { return folder.c_str() + folder.rfind('/') + 1; }
};

struct Outcome {
    Seen seen;
    walker::Summary summary;
};

template <class V = RecordingVisitor>
Outcome parallel(const std::string& root, int workers, std::function<walker::Step(const std::string&)> answer = {},
                 CancellationToken token = {}, int keptDescriptors = -1) {
    Outcome out;
    walker::Options o;
    o.workers = workers;
    o.bufferSize = 4096; // several listing calls per folder
    o.stage = "test";
    o.token = token;
    o.keptDescriptors = keptDescriptors;
    out.summary =
        walker::ParallelWalk<V>(o).run({root}, [&] { return V(RecordingVisitor{.seen = out.seen, .answer = answer}); });
    return out;
}

template <class V = RecordingVisitor>
Outcome serial(const std::string& root, std::function<walker::Step(const std::string&)> answer = {},
               int keptDescriptors = -1) {
    Outcome out;
    walker::Options o;
    o.stage = "test";
    o.keptDescriptors = keptDescriptors;
    V v(RecordingVisitor{.seen = out.seen, .answer = answer});
    out.summary = walker::walkSerially<V>({root}, v, o);
    return out;
}

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::set<PathError> errorSet(const StageErrors& e) {
    std::set<PathError> out;
    for (const auto& k : e.kept) out.insert(k);
    return out;
}

// A tree of 4 × 5 × 6 folders with files, links (to a folder too), a fifo, a filtered folder and
// a folder with more names than one listing call of 4 KiB returns.
void makeTree(const std::string& root) {
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 5; ++b)
            for (int c = 0; c < 6; ++c) {
                std::string d = root + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" + std::to_string(c);
                writeFileOfSize(d + "/file", size_t(c));
                if (c == 0) {
                    ASSERT_EQ(::symlink("..", (d + "/up").c_str()), 0);
                }
            }
    for (int i = 0; i < 300; ++i) writeFileOfSize(root + "/wide/entry-with-a-longish-name-" + std::to_string(i), 1);
    writeFileOfSize(root + "/a0/filtered/inside", 1);
    ASSERT_EQ(::mkfifo((root + "/a1/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("a0", (root + "/to-a0").c_str()), 0);
}

// The same tree as std::filesystem sees it, by the visitor's rules.
Seen expected(const std::string& root) {
    Seen s;
    s.listed.insert(root);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto st = it->symlink_status();
        char kind = fs::is_directory(st) ? 'd' : fs::is_regular_file(st) ? 'f' : fs::is_symlink(st) ? 'l' : 'o';
        s.items.insert(std::string(1, kind) + " " + it->path().string());
        if (kind == 'd' && it->path().filename() == "filtered")
            it.disable_recursion_pending();
        else if (kind == 'd')
            s.listed.insert(it->path().string());
    }
    return s;
}

} // namespace

TEST(Walk, ParallelAndSerialWalksSeeTheSameTree) {
    TempDir t;
    const std::string root = t / "tree";
    makeTree(root);
    Seen want = expected(root);
    ASSERT_GT(want.items.size(), 500u);

    auto one = serial(root);
    EXPECT_EQ(one.seen, want);
    EXPECT_EQ(one.summary.foldersListed, int64_t(want.listed.size()));
    EXPECT_TRUE(one.summary.errors.empty());
    for (int workers : {1, 3, 8}) {
        SCOPED_TRACE(workers);
        auto many = parallel(root, workers);
        EXPECT_EQ(many.seen, want);
        EXPECT_EQ(many.summary.foldersListed, one.summary.foldersListed);
        EXPECT_TRUE(many.summary.errors.empty());
        EXPECT_FALSE(many.summary.stopped);
        EXPECT_FALSE(many.summary.cancelled);
    }
}

// Folders opened from their parent's descriptor: the same tree whatever the workers and the cap on
// kept descriptors, never more descriptors than the cap allows, and every one given back, also by
// walks that end early with folders still queued.
TEST(Walk, RelativeOpensSeeTheSameTreeAndGiveBackEveryDescriptor) {
    TempDir t;
    const std::string root = t / "tree";
    makeTree(root);
    const Seen want = expected(root);
    const size_t before = openDescriptors();
    struct Case {
        int workers, kept;
    } cases[] = {{1, -1}, {4, -1}, {8, -1}, {1, 0}, {4, 0}, {1, 1}, {4, 1}, {8, 3}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.kept << " kept");
        std::atomic<size_t> most{0};
        auto sample = [&](const std::string&) {
            size_t n = openDescriptors();
            for (size_t m = most; n > m && !most.compare_exchange_weak(m, n);) {}
            return walker::Step::proceed;
        };
        auto o = parallel<NamingVisitor>(root, c.workers, sample, {}, c.kept);
        EXPECT_EQ(o.seen, want);
        EXPECT_TRUE(o.summary.errors.empty());
        EXPECT_EQ(openDescriptors(), before);
        // Each worker holds its listing and the sampler's own; the rest are kept parents.
        if (c.kept >= 0) {
            EXPECT_LE(most.load(), before + size_t(c.kept) + 2 * size_t(c.workers));
        }
        auto one = serial<NamingVisitor>(root, {}, c.kept);
        EXPECT_EQ(one.seen, want);
        EXPECT_EQ(openDescriptors(), before);
    }

    auto stop = [](const std::string& p) {
        return p.find("/c3") != std::string::npos ? walker::Step::stop : walker::Step::proceed;
    };
    EXPECT_TRUE(parallel<NamingVisitor>(root, 4, stop).summary.stopped);
    EXPECT_TRUE(serial<NamingVisitor>(root, stop).summary.stopped);
    EXPECT_EQ(openDescriptors(), before);
    CancellationToken during;
    std::atomic<int> visits{0};
    auto cancel = [&](const std::string&) {
        if (++visits == 40) during.cancel();
        return walker::Step::proceed;
    };
    EXPECT_TRUE(parallel<NamingVisitor>(root, 4, cancel, during).summary.cancelled);
    EXPECT_EQ(openDescriptors(), before);
}

// A tree moved away while it is walked is walked whole from the descriptors already open; by
// path every folder below the root is gone.
TEST(Walk, RelativeOpensFollowAFolderMovedDuringTheWalk) {
    TempDir t;
    const std::string root = t / "tree";
    makeTree(root);
    const Seen want = expected(root);
    for (int kept : {-1, 0}) {
        SCOPED_TRACE(kept);
        std::atomic<bool> moved{false};
        auto move = [&](const std::string&) {
            if (!moved.exchange(true)) {
                EXPECT_EQ(::rename(root.c_str(), (t / "moved").c_str()), 0);
            }
            return walker::Step::proceed;
        };
        auto o = parallel<NamingVisitor>(root, 4, move, {}, kept);
        ASSERT_EQ(::rename((t / "moved").c_str(), root.c_str()), 0);
        if (kept != 0) {
            EXPECT_EQ(o.seen, want);
            EXPECT_TRUE(o.summary.errors.empty());
        } else {
            // Only the root's own items; each of its folders (a0–a3, wide) is missing.
            std::set<std::string> top;
            for (const auto& i : want.items)
                if (fs::path(i.substr(2)).parent_path() == root) top.insert(i);
            EXPECT_EQ(o.seen.items, top);
            EXPECT_EQ(o.summary.errors.count, 5);
            for (const auto& e : o.summary.errors.kept) EXPECT_EQ(e.error, ENOENT) << e.path;
        }
    }
}

// Folders that cannot be opened are errors with their path, counted in full and kept up to the
// cap, alike in both walks; the walk goes on around them.
TEST(Walk, ErrorsAreCountedKeptAndCapped) {
    TempDir t;
    const std::string root = t / "tree";
    makeTree(root);
    const int locked = int(StageErrors::kCap) + 30;
    std::set<PathError> lockedPaths;
    for (int i = 0; i < locked; ++i) {
        std::string d = root + "/locked/l" + std::to_string(i);
        writeFileOfSize(d + "/hidden", 1);
        ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
        lockedPaths.insert({d, EACCES});
    }
    ::chmod(t.path().c_str(), 0755);
    int rc = runAsNobody([&] {
        auto one = serial(root);
        auto many = parallel(root, 6);
        if (!(one.seen == many.seen)) return 10;
        for (const auto* o : {&one, &many}) {
            const auto& e = o->summary.errors;
            if (e.stage != "test" || e.count != locked || e.kept.size() != StageErrors::kCap) return 11;
            auto kept = errorSet(e);
            if (kept.size() != StageErrors::kCap) return 12;
            for (const auto& k : kept)
                if (!lockedPaths.count(k)) return 13;
            // The open folders were all listed.
            if (!o->seen.items.count("f " + root + "/a3/b4/c5/file")) return 14;
            if (o->seen.items.count("f " + root + "/locked/l0/hidden")) return 15;
            if (!o->seen.incomplete.count(root + "/locked/l0")) return 16;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Walk, VisitorAnswersSkipAndStop) {
    TempDir t;
    const std::string root = t / "tree";
    makeTree(root);

    // Skip on a folder: listed as an item, never entered.
    auto skip = [&](const std::string& p) { return p == root + "/a2" ? walker::Step::skip : walker::Step::proceed; };
    for (bool inParallel : {false, true}) {
        SCOPED_TRACE(inParallel);
        auto o = inParallel ? parallel(root, 4, skip) : serial(root, skip);
        EXPECT_TRUE(o.seen.items.count("d " + root + "/a2"));
        EXPECT_FALSE(o.seen.listed.count(root + "/a2"));
        EXPECT_FALSE(o.seen.items.count("d " + root + "/a2/b0"));
        EXPECT_TRUE(o.seen.items.count("d " + root + "/a3/b0"));
        EXPECT_FALSE(o.summary.stopped);
    }

    // Stop: the folder holding the item ends there and no folder is started afterwards.
    std::atomic<int> visits{0};
    auto stop = [&](const std::string& p) {
        ++visits;
        return p.find("/c3") != std::string::npos ? walker::Step::stop : walker::Step::proceed;
    };
    for (int workers : {1, 4}) {
        auto o = parallel(root, workers, stop);
        EXPECT_TRUE(o.summary.stopped);
        EXPECT_LT(o.summary.foldersListed, 20 + workers);
        EXPECT_LT(o.seen.listed.size(), expected(root).listed.size());
        EXPECT_FALSE(o.seen.incomplete.empty());
    }
    auto o = serial(root, stop);
    EXPECT_TRUE(o.summary.stopped);
    EXPECT_EQ(o.seen.incomplete.size(), 1u);
}

TEST(Walk, CancellationEndsTheWalk) {
    TempDir t;
    const std::string root = t / "tree";
    makeTree(root);
    CancellationToken before;
    before.cancel();
    auto none = parallel(root, 4, {}, before);
    EXPECT_EQ(none.summary.foldersListed, 0);
    EXPECT_TRUE(none.summary.cancelled);

    // Cancelled from inside: every worker finishes at most the folder it holds.
    CancellationToken during;
    std::atomic<int> visits{0};
    auto o = parallel(
        root, 4,
        [&](const std::string&) {
            if (++visits == 10) during.cancel();
            return walker::Step::proceed;
        },
        during);
    EXPECT_TRUE(o.summary.cancelled);
    EXPECT_LE(o.summary.foldersListed, 4 + 4);
}

TEST(Walk, ChildPathAndLongPaths) {
    EXPECT_EQ(walker::childPath("/", "a"), "/a");
    EXPECT_EQ(walker::childPath("/x", "a"), "/x/a");

    // A folder whose path is longer than one open() takes is still opened.
    TempDir t;
    std::string path = t.path();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string name(200, 'n');
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
        path += "/" + name;
    }
    ::close(fd);
    ASSERT_GT(path.size(), size_t(PATH_MAX));
    int deep = walker::openDirectory(path);
    EXPECT_GE(deep, 0);
    if (deep >= 0) ::close(deep);
    EXPECT_LT(walker::openDirectory(t / "missing"), 0);
    EXPECT_EQ(errno, ENOENT);

    // Removed from the bottom up, one level at a time.
    std::vector<int> levels{::open(t.path().c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < 24; ++i) levels.push_back(::openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        EXPECT_EQ(::unlinkat(*it, name.c_str(), AT_REMOVEDIR), 0);
        ::close(*it);
    }
}
