#include "Velmora/Duplicates/HashCache.h"

#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <blkid/blkid.h>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"

namespace velmora {

namespace {

// The file-system UUID query of Linux 6.5 (not yet in every header set).
struct FsUuid2 {
    uint8_t len;
    uint8_t uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid2);

std::string uuidText(const uint8_t* bytes) {
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return out;
}

std::optional<std::string> uuidFromIoctl(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    FsUuid2 u{};
    int rc = ::ioctl(fd, kGetFsUuid, &u);
    ::close(fd);
    if (rc != 0 || u.len != 16) return std::nullopt;
    bool allZero = true;
    for (auto b : u.uuid) allZero = allZero && b == 0;
    if (allZero) return std::nullopt;
    return uuidText(u.uuid);
}

// The mount source of the file system with this device number, from the mount table.
std::optional<std::string> mountSource(dev_t device) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string want = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, majmin;
        fields >> id >> parent >> majmin;
        if (majmin != want) continue;
        auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        return source;
    }
    return std::nullopt;
}

std::optional<std::string> uuidFromBlkid(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto source = mountSource(st.st_dev);
    if (!source || source->rfind("/dev/", 0) != 0) return std::nullopt;
    blkid_probe probe = blkid_new_probe_from_filename(source->c_str());
    if (!probe) return std::nullopt;
    std::optional<std::string> out;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 &&
        value && *value)
        out = std::string(value);
    blkid_free_probe(probe);
    return out;
}

} // namespace

std::string duplicatesCacheDirectory() {
    std::string dir = places::joinPath(places::cachesDirectory(), "Duplicates");
    fileops::createDirectories(dir);
    return dir;
}

std::optional<std::string> volumeUUID(const std::string& path) {
    if (path.empty()) return std::nullopt;
    if (auto u = uuidFromIoctl(path)) return u;
    return uuidFromBlkid(path);
}

HashCache::HashCache(std::string volumeUUID, std::optional<uint64_t> device)
    : filePath_(places::joinPath(duplicatesCacheDirectory(), "hashes-" + volumeUUID + ".json")),
      volumeUUID_(std::move(volumeUUID)), device_(device) {
    load();
}

void HashCache::load() {
    auto text = fileops::readFile(filePath_);
    if (!text) return;
    try {
        auto root = json::parse(*text);
        if (json::requireString(root, "volumeUUID") != volumeUUID_) return;
        const auto& entries = json::require(root, "entries");
        if (!entries.is_array()) return;
        std::unordered_map<Key, ContentHash, KeyHash> loaded;
        loaded.reserve(entries.size());
        for (const auto& e : entries) {
            Key key{json::requireUInt64(e, "fileID"), json::requireInt64(e, "mtimeNsec"),
                    json::requireInt64(e, "size")};
            loaded[key] = ContentHash{json::requireUInt64(e, "low"), json::requireUInt64(e, "high")};
        }
        map_ = std::move(loaded);
    } catch (const std::exception&) {
        // An undecodable cache is an empty one.
    }
}

std::optional<ContentHash> HashCache::lookup(const Key& key) const {
    std::lock_guard guard(lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void HashCache::store(const ContentHash& hash, const Key& key) {
    std::lock_guard guard(lock_);
    map_[key] = hash;
    dirty_ = true;
}

size_t HashCache::count() const {
    std::lock_guard guard(lock_);
    return map_.size();
}

bool HashCache::isDirty() const {
    std::lock_guard guard(lock_);
    return dirty_;
}

void HashCache::save() {
    std::vector<std::pair<Key, ContentHash>> rows;
    {
        std::lock_guard guard(lock_);
        if (!dirty_) return;
        rows.reserve(std::min(map_.size(), maxSavedEntries));
        for (const auto& [key, hash] : map_) {
            if (rows.size() >= maxSavedEntries) break;
            rows.emplace_back(key, hash);
        }
        dirty_ = false;
    }
    // Written by hand: the rows are plain integers and this is much faster than a JSON tree.
    std::string out;
    out.reserve(rows.size() * 110 + 64);
    out += "{\"volumeUUID\":";
    out += json::encode(json::Json(volumeUUID_));
    out += ",\"entries\":[";
    char num[24];
    auto put = [&](const char* key, auto value) {
        out += key;
        auto r = std::to_chars(num, num + sizeof num, value);
        out.append(num, r.ptr);
    };
    bool first = true;
    for (const auto& [key, hash] : rows) {
        out += first ? "{" : ",{";
        first = false;
        put("\"fileID\":", key.fileID);
        put(",\"mtimeNsec\":", key.mtimeNsec);
        put(",\"size\":", key.size);
        put(",\"low\":", hash.low);
        put(",\"high\":", hash.high);
        out += '}';
    }
    out += "]}";
    fileops::writeFileAtomically(filePath_, out);
}

} // namespace velmora
