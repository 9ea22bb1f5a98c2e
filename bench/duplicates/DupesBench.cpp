// Runs the duplicate scan's pipeline with its defaults (floor 4096 bytes, one volume per root, the
// content-hash cache of the first root's volume) and prints each duplicate set on one line: its
// paths sorted and separated by tabs, the lines sorted. Statistics go to standard error.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Velmora/Duplicates/DuplicateEngine.h"
#include "Velmora/Duplicates/FileInventory.h"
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
    FileInventory::Options options;
    for (int i = 1; i < argc; ++i) options.roots.push_back(places::standardizePath(argv[i]));
    options.minimumSize = 4096;
    options.home = places::realHomeDirectory();
    options.singleVolume = true;
    options.excludedFolders = FileInventory::userDataExclusions();

    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    auto t0 = Clock::now();
    Inventory inventory = FileInventory::collect(options);
    auto t1 = Clock::now();
    const long peakListing = peakKiB();
    std::optional<HashCache> cache;
    if (auto volume = volumeUUID(options.roots.front())) {
        struct stat st {};
        std::optional<uint64_t> device;
        if (::stat(options.roots.front().c_str(), &st) == 0) device = uint64_t(st.st_dev);
        cache.emplace(*volume, device);
    }
    auto t2 = Clock::now();
    const long peakCache = peakKiB();
    // The peak so far each time the engine moves on to its next stage.
    std::atomic<int> phase{-1};
    std::array<long, 4> peakBefore{};
    auto progress = [&](const EngineStats& s) {
        int now = int(s.phase), was = phase.load();
        while (now > was && !phase.compare_exchange_weak(was, now)) {}
        if (now > was) peakBefore[size_t(now)] = peakKiB();
    };
    auto result = DuplicateEngine::run(inventory, cache ? &*cache : nullptr, progress);
    auto t3 = Clock::now();
    const long peakEngine = peakKiB();

    std::vector<std::string> lines;
    lines.reserve(result.verified.size());
    for (const auto& group : result.verified) {
        std::vector<std::string> paths;
        for (int i : group.members) paths.push_back(inventory.path(inventory.records[size_t(i)]));
        std::sort(paths.begin(), paths.end());
        std::string line;
        for (const auto& p : paths) line += (line.empty() ? "" : "\t") + p;
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) std::printf("%s\n", l.c_str());

    const auto& s = result.stats;
    std::fprintf(stderr,
                 "files %d, directories %d, candidates %d/%d, read %lld+%lld bytes, from cache %d, sets %d, cache %s\n",
                 inventory.stats.filesIndexed, inventory.stats.directoriesRead, s.candidatesAfterSize,
                 s.candidatesAfterPrehash, (long long)s.prehashBytesRead, (long long)s.verifyBytesRead, s.prunedByCache,
                 s.groupsConfirmed, cache ? cache->volume().c_str() : "none");
    std::fprintf(stderr, "listing %.3f s, cache load %.3f s, engine %.3f s\n", seconds(t0, t1), seconds(t1, t2),
                 seconds(t2, t3));
    const double files = std::max(1, inventory.stats.filesIndexed);
    std::fprintf(stderr,
                 "peak memory after listing %ld KiB, cache load %ld KiB, engine %ld KiB (%.0f bytes per file)\n",
                 peakListing, peakCache, peakEngine, double(peakEngine) * 1024 / files);
    std::fprintf(stderr, "peak before sampling %ld KiB, before comparing %ld KiB\n", peakBefore[1], peakBefore[2]);
    return 0;
}
