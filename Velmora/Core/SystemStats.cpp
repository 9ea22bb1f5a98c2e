/*
 * Reads disk capacity through statvfs and memory figures from the text of /proc/meminfo, answering
 * none when either source gives nothing usable.
 */
#include "Velmora/Core/SystemStats.h"

#include <charconv>
#include <map>
#include <sys/statvfs.h>

#include "platform/FileOps.h"

namespace velmora {

std::optional<DiskStats> DiskStats::read(const std::string& path) {
    struct statvfs vfs {};
    // A failed call, or a file system reporting zero blocks, gives none.
    if (statvfs(path.c_str(), &vfs) != 0 || vfs.f_blocks == 0) return std::nullopt;
    DiskStats s;
    // Block counts are in fragment-size units, so 1000 blocks of 4096 bytes give 4096000 bytes.
    s.total = int64_t(vfs.f_blocks) * int64_t(vfs.f_frsize);
    s.available = int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
    // availableImportant is given the same value as available.
    s.availableImportant = s.available;
    return s;
}

std::optional<MemoryStats> MemoryStats::fromMeminfo(std::string_view text) {
    std::map<std::string_view, uint64_t> kb;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto rest = line.substr(colon + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        // from_chars stops at the first non-digit, so "MemTotal:   16384 kB" stores 16384 under
        // MemTotal. Lines without a colon or a leading number are skipped.
        if (ec == std::errc()) kb[line.substr(0, colon)] = v;
    }
    auto get = [&](std::string_view k) -> uint64_t {
        auto it = kb.find(k);
        // Values are in kB, so 16384 becomes 16777216 bytes; a missing key reads as 0.
        return it == kb.end() ? 0 : it->second * 1024;
    };
    // Only MemTotal is required; every other figure defaults to 0.
    if (!kb.count("MemTotal")) return std::nullopt;
    MemoryStats m;
    m.total = get("MemTotal");
    m.appMemory = get("AnonPages");
    m.wired = get("Unevictable") + get("SUnreclaim") + get("KernelStack") + get("PageTables");
    m.compressed = get("Zswap");
    uint64_t fileCache = get("Active(file)") + get("Inactive(file)");
    m.cachedFiles = fileCache;
    return m;
}

std::optional<MemoryStats> MemoryStats::current() {
    auto text = fileops::readFile("/proc/meminfo");
    if (!text) return std::nullopt;
    return fromMeminfo(*text);
}

} // namespace velmora
