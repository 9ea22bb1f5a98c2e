// Walks ROOT once and prints "<allocated bytes> <files> <folders>" on one line: the bytes and files
// of the folders below ROOT (ROOT's own files are not part of the walk), and the folders walked.
// With --skip-system the startup volume's skip set applies.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Velmora/DiskModel/FastWalk.h"

using velmora::FastWalk;

namespace {
void count(const FastWalk::DirNode& top, long long& files, long long& folders) {
    std::vector<const FastWalk::DirNode*> pending{&top};
    while (!pending.empty()) {
        const FastWalk::DirNode* n = pending.back();
        pending.pop_back();
        files += n->directFileCount;
        folders += 1;
        for (auto& s : n->subdirectories) pending.push_back(&s);
    }
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [--skip-system]\n", argv[0]);
        return 2;
    }
    bool skipSystem = argc > 2 && std::strcmp(argv[2], "--skip-system") == 0;
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    std::optional<FastWalk::Progress> last;
    auto stream = std::make_shared<FastWalk::ProgressStream>([&](std::optional<FastWalk::Progress> p) {
        std::lock_guard lk(m);
        if (p)
            last = std::move(p);
        else
            ended = true;
        cv.notify_all();
    });
    FastWalk::run(stream, argv[1], skipSystem ? FastWalk::skippedRootPaths() : std::unordered_set<std::string>{});
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return ended; });
    if (!last || !last->finished) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    long long files = 0, folders = 0;
    for (auto& b : last->measured) count(*b, files, folders);
    std::printf("%lld %lld %lld\n", static_cast<long long>(last->measuredTotal), files, folders);
    return 0;
}
