// Times the content-hash cache: stores N entries (every one with a sample digest, half with a
// content digest), saves, loads again and checks what came back. Runs in a temporary caches folder
// that it removes. Prints the times per 100,000 entries.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>

#include "Velmora/Duplicates/HashCache.h"
#include "platform/FileOps.h"

using namespace velmora;

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 400000;
    char dir[] = "/tmp/velmora-cache-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    ::setenv("XDG_CACHE_HOME", dir, 1);
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    std::mt19937_64 rng(7);
    auto key = [](uint64_t i) {
        return HashCache::Key{i * 7919 + 11, int64_t(1'700'000'000'000'000'000 + i * 1'000'003),
                              int64_t(4096 + i % 50000), int64_t(1'700'000'000'000'000'000 + i * 999'983),
                              int64_t(1'690'000'000'000'000'000 + i)};
    };
    double saveTime = 0;
    {
        HashCache cache("BENCH");
        for (uint64_t i = 0; i < n; ++i) {
            cache.storeSample(ContentHash{rng(), rng()}, key(i));
            if (i % 2 == 0) cache.store(ContentHash{rng(), rng()}, key(i));
        }
        auto t = Clock::now();
        cache.save();
        saveTime = since(t);
    }
    struct stat st {};
    std::string file = std::string(dir) + "/Velmora/Duplicates/hashes-BENCH.json";
    ::stat(file.c_str(), &st);
    // What reading the file and filling a table of that many entries take alone, for scale.
    auto t = Clock::now();
    auto text = fileops::readFile(file);
    double readTime = since(t);
    t = Clock::now();
    {
        HashCache::Table table;
        table.reserve(n);
        for (uint64_t i = 0; i < n; ++i) table.insert(key(i));
    }
    double fillTime = since(t);
    // Loaded twice: the second load reuses memory the process already has, which shows the cost of
    // the reading apart from that of fresh pages.
    t = Clock::now();
    double firstLoad = 0;
    {
        HashCache first("BENCH");
        firstLoad = since(t);
    }
    t = Clock::now();
    HashCache loaded("BENCH");
    double loadTime = since(t);
    bool ok = loaded.count() + loaded.sampleCount() == n && loaded.digests(key(n / 2)).sample.has_value();
    std::printf("%zu entries, file %.1f MB: save %.3f s; load %.3f s, again %.3f s (%.4f s per 100k); reading the file "
                "alone %.3f s, filling a table alone %.3f s%s\n",
                n, double(st.st_size) / 1e6, saveTime, firstLoad, loadTime, loadTime * 100000.0 / double(n), readTime,
                fillTime, ok ? "" : ", WRONG CONTENT");
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
