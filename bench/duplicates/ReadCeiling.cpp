// The read ceiling of a tree: lists it as the duplicate scan does, then reads every file that shares
// its size with another (the files a duplicate search has to look at) whole, on every core, with
// plain reads and no hashing. Prints the bytes, the time and the rate on standard output.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Velmora/Duplicates/FileInventory.h"
#include "bench/duplicates/ScanOptions.h"
#include "platform/Places.h"

using namespace velmora;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmora-read-ceiling ROOT...\n");
        return 2;
    }
    FileInventory::Options options = bench::scanOptions(argc, argv);
    Inventory inventory = FileInventory::collect(options);

    std::vector<std::pair<int64_t, size_t>> bySize;
    for (size_t i = 0; i < inventory.records.size(); ++i) bySize.emplace_back(inventory.records[i].size, i);
    std::sort(bySize.begin(), bySize.end());
    std::vector<std::string> paths;
    for (size_t a = 0; a < bySize.size();) {
        size_t b = a + 1;
        while (b < bySize.size() && bySize[b].first == bySize[a].first) ++b;
        if (b - a >= 2)
            for (size_t k = a; k < b; ++k) paths.push_back(inventory.path(inventory.records[bySize[k].second]));
        a = b;
    }

    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<size_t> next{0};
    std::atomic<int64_t> bytes{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            std::vector<char> buffer(256 * 1024);
            int64_t mine = 0;
            for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
                int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) mine += n;
                ::close(fd);
            }
            bytes += mine;
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("files %zu, bytes %lld, seconds %.3f, rate %.2f GB/s\n", paths.size(), (long long)bytes.load(), seconds,
                double(bytes.load()) / seconds / 1e9);
    return 0;
}
