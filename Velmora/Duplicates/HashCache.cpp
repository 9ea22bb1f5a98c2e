#include "Velmora/Duplicates/HashCache.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <blkid/blkid.h>

#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/MountTable.h"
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
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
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
    for (auto& m : readMountTable())
        if (m.major == major(device) && m.minor == minor(device)) return m.source;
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
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value &&
        *value)
        out = std::string(value);
    blkid_free_probe(probe);
    return out;
}

// Reads a cache file without building a JSON tree, which for 400,000 entries would take hundreds
// of megabytes. It accepts what the strict readers accept: any key order and white space, unknown
// keys ignored, the last of a repeated key winning; anything else spoils the whole file.
class CacheFileReader final : public nlohmann::json_sax<json::Json> {
public:
    explicit CacheFileReader(size_t expectedEntries) { map_.reserve(expectedEntries); }

    // The entries, when the file was sound and written for this volume.
    std::optional<HashCache::Map> result(const std::string& volume) {
        if (!isObject_ || !entriesOk_ || volume_ != volume) return std::nullopt;
        return std::move(map_);
    }

    bool null() override { return scalar(Kind::null); }
    bool boolean(bool) override { return scalar(Kind::other); }
    bool number_integer(number_integer_t v) override { return scalar(Kind::integer, uint64_t(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Kind::unsignedInteger, v); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
    bool string(string_t& v) override { return scalar(Kind::text, 0, &v); }
    bool binary(binary_t&) override { return scalar(Kind::other); }
    bool start_object(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    bool key(string_t& k) override {
        if (skip_) return true;
        if (depth_ == 1) topKey_ = k == "volumeUUID" ? Top::volume : k == "entries" ? Top::entries : Top::other;
        if (depth_ == 3) {
            field_ = kFieldCount;
            for (size_t f = 0; f < kFieldCount; ++f)
                if (k == kFieldNames[f]) field_ = f;
        }
        return true;
    }

private:
    enum class Kind { null, integer, unsignedInteger, text, other };
    enum class Top { volume, entries, other };
    static constexpr size_t kFieldCount = 7;
    static constexpr size_t kRequiredFields = 5; // the later ones read as 0 when missing
    static constexpr const char* kFieldNames[kFieldCount] = {"fileID", "mtimeNsec", "size",     "low",
                                                             "high",   "ctimeNsec", "btimeNsec"};
    static constexpr bool kSigned[kFieldCount] = {false, true, true, false, false, true, true};

    bool scalar(Kind kind, uint64_t bits = 0, const std::string* text = nullptr) {
        if (skip_) return true;
        switch (depth_) {
        case 0: return false; // the file holds an object
        case 1:
            if (topKey_ == Top::volume) volume_ = kind == Kind::text ? std::optional(*text) : std::nullopt;
            if (topKey_ == Top::entries) entriesOk_ = false;
            return true;
        case 2: entriesOk_ = false; return true; // an entry that is not an object
        default:
            if (field_ < kFieldCount) fields_[field_] = fieldValue(kind, bits, kSigned[field_]);
            return true;
        }
    }

    // The value as the field's type reads it, or nothing (missing, null, wrong type, out of range).
    static std::optional<uint64_t> fieldValue(Kind kind, uint64_t bits, bool isSigned) {
        if (kind == Kind::unsignedInteger) {
            if (isSigned && bits > uint64_t(INT64_MAX)) return std::nullopt;
            return bits;
        }
        if (kind == Kind::integer) {
            if (!isSigned && int64_t(bits) < 0) return std::nullopt;
            return bits;
        }
        return std::nullopt;
    }

    bool open(bool isArray) {
        if (skip_) {
            ++skip_;
            return true;
        }
        switch (depth_) {
        case 0:
            if (isArray) return false;
            depth_ = 1;
            isObject_ = true;
            return true;
        case 1:
            if (topKey_ == Top::entries && isArray) {
                depth_ = 2;
                map_.clear();
                entriesOk_ = true;
                return true;
            }
            if (topKey_ == Top::volume) volume_.reset();
            if (topKey_ == Top::entries) entriesOk_ = false;
            break;
        case 2:
            if (!isArray) {
                depth_ = 3;
                fields_ = {};
                field_ = kFieldCount;
                return true;
            }
            entriesOk_ = false;
            break;
        default:
            if (field_ < kFieldCount) fields_[field_].reset();
            break;
        }
        skip_ = 1; // a value nobody reads
        return true;
    }

    bool close() {
        if (skip_) {
            --skip_;
            return true;
        }
        if (depth_ == 3) {
            bool complete = std::all_of(fields_.begin(), fields_.begin() + kRequiredFields,
                                        [](const auto& f) { return f.has_value(); });
            if (complete)
                map_.insert_or_assign(HashCache::Key{*fields_[0], int64_t(*fields_[1]), int64_t(*fields_[2]),
                                                     int64_t(fields_[5].value_or(0)), int64_t(fields_[6].value_or(0))},
                                      ContentHash{*fields_[3], *fields_[4]});
            else
                entriesOk_ = false;
        }
        --depth_;
        return true;
    }

    HashCache::Map map_;
    std::optional<std::string> volume_;
    bool isObject_ = false;
    bool entriesOk_ = false;
    int depth_ = 0; // 1 in the file's object, 2 in its entries, 3 in one entry
    int skip_ = 0;  // nesting inside a value that is skipped
    Top topKey_ = Top::other;
    size_t field_ = kFieldCount;
    std::array<std::optional<uint64_t>, kFieldCount> fields_;
};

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
    // The shortest entry takes about 50 characters; most take twice that.
    CacheFileReader reader(text->size() / 100);
    if (!json::saxParse(*text, reader)) return; // an undecodable or too deep cache is an empty one
    if (auto entries = reader.result(volumeUUID_)) map_ = std::move(*entries);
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
    out.reserve(rows.size() * 160 + 64);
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
        put(",\"ctimeNsec\":", key.ctimeNsec);
        put(",\"btimeNsec\":", key.btimeNsec);
        out += '}';
    }
    out += "]}";
    fileops::writeFileAtomically(filePath_, out);
}

} // namespace velmora
