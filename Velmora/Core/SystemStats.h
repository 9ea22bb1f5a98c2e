#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Capacity of the volume that holds a path, in bytes.
struct DiskStats {
    int64_t total = 0;
    int64_t available = 0;
    int64_t availableImportant = 0; // no separate figure here: equals `available`

    static std::optional<DiskStats> read(const std::string& path);
};

// The machine's memory, in bytes.
struct MemoryStats {
    uint64_t total = 0;
    uint64_t appMemory = 0;   // anonymous memory of processes
    uint64_t wired = 0;       // memory the kernel can't reclaim or page out
    uint64_t compressed = 0;  // memory held compressed (zswap)
    uint64_t cachedFiles = 0; // file-backed page cache

    static std::optional<MemoryStats> current();
    // The figures from the text of /proc/meminfo; nothing when MemTotal is missing.
    static std::optional<MemoryStats> fromMeminfo(std::string_view text);
};

} // namespace velmora
