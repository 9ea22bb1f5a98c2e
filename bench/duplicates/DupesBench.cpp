// Runs the duplicate scan's pipeline with its defaults (floor 4096 bytes, one volume per root, the
// content-hash cache of the first root's volume) and prints each duplicate set on one line: its
// paths separated by tabs, the sets in the order the engine proved them. Statistics go to standard
// error.
#include <algorithm>
#include <array>
#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Velmora/Duplicates/DuplicateEngine.h"
#include "Velmora/Duplicates/FileInventory.h"
#include "bench/duplicates/ScanOptions.h"
#include "Velmora/Duplicates/HashCache.h"
#include "platform/Places.h"

using namespace velmora;

namespace {
// The process's peak resident memory so far, in KiB.
long peakKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
    std::fclose(f);
    return kib;
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmora-dupes-bench ROOT...\n");
        return 2;
    }
    FileInventory::Options options = bench::scanOptions(argc, argv);

    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    // As in the app, the cache file is read while the folders are listed.
    auto t0 = Clock::now();
    double loadSeconds = 0;
    std::future<std::unique_ptr<HashCache>> loading;
    if (auto volume = volumeUUID(options.roots.front())) {
        struct stat st {};
        std::optional<uint64_t> device;
        if (::stat(options.roots.front().c_str(), &st) == 0) device = uint64_t(st.st_dev);
        loading = std::async(std::launch::async, [&, volume, device] {
            auto start = Clock::now();
            auto loaded = std::make_unique<HashCache>(*volume, device);
            loadSeconds = seconds(start, Clock::now());
            return loaded;
        });
    }
    Inventory inventory = FileInventory::collect(options);
    auto t1 = Clock::now();
    const long peakListing = peakKiB();
    std::unique_ptr<HashCache> cache = loading.valid() ? loading.get() : nullptr;
    auto t2 = Clock::now();
    const long peakCache = peakKiB();
    // The peak so far each time the engine moves on to its next stage; the reading stages run from
    // the report after the size groups to the last report before the save.
    std::atomic<int> phase{-1};
    std::array<long, 4> peakBefore{};
    std::mutex reports;
    std::optional<Clock::time_point> readFrom, readTo, comparingFrom;
    auto progress = [&](const EngineStats& s) {
        int now = int(s.phase), was = phase.load();
        while (now > was && !phase.compare_exchange_weak(was, now)) {}
        if (now > was) peakBefore[size_t(now)] = peakKiB();
        std::lock_guard guard(reports);
        readTo = Clock::now();
        if (!readFrom) readFrom = readTo;
        if (now == int(EnginePhase::verifying) && !comparingFrom) comparingFrom = readTo;
    };
    auto result = DuplicateEngine::run(inventory, cache.get(), progress);
    auto t3 = Clock::now();
    const long peakEngine = peakKiB();

    // Each path as the engine lists it, one set to a line, the sets in stretches written out side by
    // side in whatever order they are done: the sets are compared as sets of files, so no order
    // matters. A path is made from its folders' names, walking up to the root.
    // Into a pipe the sets go in large pieces: a wider pipe wakes its reader far fewer times.
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode)) ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    const size_t writers = std::clamp<size_t>(result.verified.size() / 4096, 1, std::thread::hardware_concurrency());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t w = 0; w < writers; ++w)
        threads.emplace_back([&] {
            constexpr size_t kStretch = 1024;
            std::string out;
            std::vector<int32_t> chain;  // a file's folders, its own first
            out.reserve(kStretch * 512); // grown in place it would be mapped and unmapped again and again
            for (size_t from; (from = next.fetch_add(kStretch)) < result.verified.size();) {
                out.clear();
                for (size_t g = from, to = std::min(from + kStretch, result.verified.size()); g < to; ++g) {
                    bool first = true;
                    for (int i : result.verified[g].members) {
                        const auto& r = inventory.records[size_t(i)];
                        if (!first) out += '\t';
                        first = false;
                        chain.clear();
                        for (int32_t f = r.directory; f >= 0; f = inventory.folders[size_t(f)].parent)
                            chain.push_back(f);
                        for (auto f = chain.rbegin(); f != chain.rend(); ++f) {
                            out += inventory.names.view(inventory.folders[size_t(*f)].name);
                            if (out.back() != '/') out += '/';
                        }
                        out += inventory.name(r);
                    }
                    out += '\n';
                }
                std::fwrite(out.data(), 1, out.size(), stdout); // whole: the stream locks itself
            }
        });
    for (auto& t : threads) t.join();
    std::fflush(stdout);

    const auto& s = result.stats;
    std::fprintf(stderr,
                 "files %d, directories %d, candidates %d/%d, read %lld+%lld bytes, from cache %d, sets %d, cache %s\n",
                 inventory.stats.filesIndexed, inventory.stats.directoriesRead, s.candidatesAfterSize,
                 s.candidatesAfterPrehash, (long long)s.prehashBytesRead, (long long)s.verifyBytesRead, s.prunedByCache,
                 s.groupsConfirmed, cache ? cache->volume().c_str() : "none");
    std::fprintf(stderr, "listing %.3f s, cache load %.3f s (%.3f s after the listing), engine %.3f s\n",
                 seconds(t0, t1), loadSeconds, seconds(t1, t2), seconds(t2, t3));
    const double reading = readFrom ? seconds(*readFrom, *readTo) : 0;
    std::fprintf(stderr, "engine read rate %.2f GB/s (sampling and comparison %.3f s",
                 double(s.prehashBytesRead + s.verifyBytesRead) / std::max(reading, 1e-9) / 1e9, reading);
    if (readFrom && comparingFrom)
        std::fprintf(stderr, ": sampling %.3f s, comparison %.3f s", seconds(*readFrom, *comparingFrom),
                     seconds(*comparingFrom, *readTo));
    std::fprintf(stderr, ")\n");
    const double files = std::max(1, inventory.stats.filesIndexed);
    std::fprintf(stderr,
                 "peak memory after listing %ld KiB, cache load %ld KiB, engine %ld KiB (%.0f bytes per file)\n",
                 peakListing, peakCache, peakEngine, double(peakEngine) * 1024 / files);
    std::fprintf(stderr, "peak before sampling %ld KiB, before comparing %ld KiB\n", peakBefore[1], peakBefore[2]);
    // Like the app, which keeps what a scan found, nothing is taken apart at the end.
    std::fflush(stderr);
    std::_Exit(0);
}
