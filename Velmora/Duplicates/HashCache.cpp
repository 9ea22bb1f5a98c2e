#include "Velmora/Duplicates/HashCache.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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

// The fields of one cached file, in the order the file writes them.
enum Field : size_t {
    fFileID,
    fMtime,
    fSize,
    fLow,
    fHigh,
    fCtime,
    fBtime,
    fSampleLow,
    fSampleHigh,
    fSeen,
    kFieldCount
};
constexpr const char* kFieldNames[kFieldCount] = {"fileID",    "mtimeNsec", "size",      "low",        "high",
                                                  "ctimeNsec", "btimeNsec", "sampleLow", "sampleHigh", "seen"};
constexpr bool kSigned[kFieldCount] = {false, true, true, false, false, true, true, false, false, false};
using Fields = std::array<std::optional<uint64_t>, kFieldCount>;

// Enters one parsed row; false when a field the row needs is missing. Rows of "entries" need the
// key and the content digest, rows of "samples" the key and the sample digest; the change and
// birth times read as 0 when missing, as does the run that last saw the file.
bool enter(HashCache::Map& map, const Fields& f, bool sampleRow) {
    if (!f[fFileID] || !f[fMtime] || !f[fSize]) return false;
    bool content = f[fLow] && f[fHigh];
    bool sample = f[fSampleLow] && f[fSampleHigh];
    if (sampleRow ? !sample : !content) return false;
    HashCache::Known k;
    if (!sampleRow && content) k.content = ContentHash{*f[fLow], *f[fHigh]}, k.hasContent = true;
    if (sample) k.sample = ContentHash{*f[fSampleLow], *f[fSampleHigh]}, k.hasSample = true;
    k.seen = uint32_t(std::min<uint64_t>(f[fSeen].value_or(0), UINT32_MAX));
    HashCache::Key key{*f[fFileID], int64_t(*f[fMtime]), int64_t(*f[fSize]), int64_t(f[fCtime].value_or(0)),
                       int64_t(f[fBtime].value_or(0))};
    if (sampleRow) {
        // A content row of the same key knows more; a sample row never replaces it.
        auto [it, fresh] = map.try_emplace(key, k);
        if (!fresh && !it->second.hasContent) it->second = k;
    } else {
        map.insert_or_assign(key, k);
    }
    return true;
}

// The newest run number a file may carry: a larger one is read as this.
constexpr uint64_t kMaxRun = UINT32_MAX - 1;

// A cache file mapped for reading: its pages come straight from the page cache with no copy, read
// ahead in order, and the reader lets go of what it has read, so the file never sits in memory
// whole beside the entries made from it. Only a regular file is mapped (a FIFO at the path is
// never waited for). The file is only ever replaced whole by a rename, so the mapped one cannot
// shrink under the reader.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ok_ = true;
            if (st.st_size > 0) {
                void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
                if (p == MAP_FAILED) {
                    ok_ = false;
                } else {
                    data_ = static_cast<const char*>(p), size_ = size_t(st.st_size);
                    ::madvise(p, size_, MADV_SEQUENTIAL);
                    ::madvise(p, size_, MADV_WILLNEED);
                }
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    // Gives back the pages before `upTo` (whole pages only); reading them again reads the file again.
    void release(const char* upTo) {
        static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        if (!data_ || upTo <= data_) return;
        size_t length = size_t(upTo - data_) / page * page;
        if (length > released_) {
            ::madvise(const_cast<char*>(data_), length, MADV_DONTNEED);
            released_ = length;
        }
    }
    // Nothing when the file could not be opened or is not a regular file.
    std::optional<std::string_view> text() const {
        if (!ok_) return std::nullopt;
        return std::string_view(data_ ? data_ : "", size_);
    }

private:
    bool ok_ = false;
    const char* data_ = nullptr;
    size_t size_ = 0;
    size_t released_ = 0;
};

// Reads the file as written by save(), with no white space and the keys in its order; answers
// nothing for any other text, which the general reader then takes. The file's rows are plain
// integers, so this is many times faster than a JSON reader.
class CanonicalReader {
public:
    CanonicalReader(std::string_view text, HashCache::Map& map, MappedFile* file = nullptr)
        : p_(text.data()), end_(text.data() + text.size()), map_(map), file_(file) {}

    // Whether the text was in the canonical form and written for `volume`; `run` is the newest
    // run it records.
    bool read(const std::string& volume, uint64_t& run) {
        if (!lit("{\"volumeUUID\":\"")) return false;
        const char* start = p_;
        while (p_ < end_ && *p_ != '"') {
            if (*p_ == '\\' || uint8_t(*p_) < 0x20) return false;
            ++p_;
        }
        if (p_ == end_) return false;
        // Another volume's file is left to the general reader, which has the last word on it.
        if (std::string_view(start, size_t(p_ - start)) != volume) return false;
        ++p_;
        if (!lit(",\"generation\":") || !number(false, run)) return false;
        if (!lit(",\"entries\":[") || !rows(false)) return false;
        if (!lit(",\"samples\":[") || !rows(true)) return false;
        return lit("}") && p_ == end_;
    }

private:
    bool lit(std::string_view s) {
        if (size_t(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
        p_ += s.size();
        return true;
    }
    // A JSON integer in the field's range: no leading zeros, no fraction or exponent.
    bool number(bool isSigned, uint64_t& out) {
        bool negative = p_ < end_ && *p_ == '-';
        if (negative && !isSigned) return false;
        if (negative) ++p_;
        const char* start = p_;
        if (p_ < end_ && *p_ == '0' && p_ + 1 < end_ && std::isdigit(uint8_t(p_[1]))) return false;
        uint64_t v = 0;
        auto r = std::from_chars(p_, end_, v);
        if (r.ec != std::errc() || r.ptr == start) return false;
        p_ = r.ptr;
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        if (isSigned) {
            if (negative ? v > uint64_t(INT64_MAX) + 1 : v > uint64_t(INT64_MAX)) return false;
            out = negative ? uint64_t(0) - v : v;
        } else {
            out = v;
        }
        return true;
    }
    bool rows(bool samples) {
        static constexpr Field kEntry[] = {fFileID, fMtime, fSize, fLow, fHigh, fCtime, fBtime};
        static constexpr Field kSample[] = {fFileID, fMtime, fSize, fCtime, fBtime, fSampleLow, fSampleHigh};
        if (lit("]")) return true;
        for (;;) {
            if (!lit("{")) return false;
            Fields f;
            bool first = true;
            auto field = [&](Field k) {
                if (!first && !lit(",")) return false;
                first = false;
                if (!lit("\"") || !lit(kFieldNames[k]) || !lit("\":")) return false;
                uint64_t v = 0;
                if (!number(kSigned[k], v)) return false;
                f[k] = v;
                return true;
            };
            for (Field k : samples ? std::span<const Field>(kSample) : std::span<const Field>(kEntry))
                if (!field(k)) return false;
            // An entry's sample digest is written only when known.
            if (!samples && std::string_view(p_, size_t(end_ - p_)).starts_with(",\"sampleLow\"") &&
                !(field(fSampleLow) && field(fSampleHigh)))
                return false;
            if (!field(fSeen)) return false;
            if (!lit("}") || !enter(map_, f, samples)) return false;
            if (file_ && p_ - releasedTo_ >= kReleaseEvery) {
                file_->release(p_);
                releasedTo_ = p_;
            }
            if (lit("]")) return true;
            if (!lit(",")) return false;
        }
    }

    static constexpr ptrdiff_t kReleaseEvery = 4 << 20;
    const char* p_;
    const char* end_;
    HashCache::Map& map_;
    MappedFile* file_;
    const char* releasedTo_ = p_;
};

// Reads a cache file of any form without building a JSON tree, which for 400,000 entries would
// take hundreds of megabytes. It accepts what the strict readers accept: any key order and white
// space, unknown keys ignored, the last of a repeated key winning; anything else in the volume or
// the entries spoils the whole file. The sample rows are this program's own addition: rows that are
// spoilt there leave the samples out, nothing else.
class CacheFileReader final : public nlohmann::json_sax<json::Json> {
public:
    explicit CacheFileReader(size_t expectedEntries) { map_.reserve(expectedEntries); }

    // The entries, when the file was sound and written for this volume.
    std::optional<HashCache::Map> result(const std::string& volume, uint64_t& run) {
        if (!isObject_ || !entriesOk_ || volume_ != volume) return std::nullopt;
        if (samplesOk_)
            for (auto& [key, k] : samples_) {
                auto [it, fresh] = map_.try_emplace(key, k);
                if (!fresh && !it->second.hasContent) it->second = k;
            }
        run = generation_.value_or(0);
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
        if (depth_ == 1)
            topKey_ = k == "volumeUUID"   ? Top::volume
                      : k == "entries"    ? Top::entries
                      : k == "samples"    ? Top::samples
                      : k == "generation" ? Top::generation
                                          : Top::other;
        if (depth_ == 3) {
            field_ = kFieldCount;
            for (size_t f = 0; f < kFieldCount; ++f)
                if (k == kFieldNames[f]) field_ = f;
        }
        return true;
    }

private:
    enum class Kind { null, integer, unsignedInteger, text, other };
    enum class Top { volume, entries, samples, generation, other };

    bool& rowsOk() { return inSamples_ ? samplesOk_ : entriesOk_; }

    bool scalar(Kind kind, uint64_t bits = 0, const std::string* text = nullptr) {
        if (skip_) return true;
        switch (depth_) {
        case 0: return false; // the file holds an object
        case 1:
            if (topKey_ == Top::volume) volume_ = kind == Kind::text ? std::optional(*text) : std::nullopt;
            if (topKey_ == Top::entries) entriesOk_ = false;
            if (topKey_ == Top::samples) samplesOk_ = false;
            if (topKey_ == Top::generation) generation_ = fieldValue(kind, bits, false);
            return true;
        case 2: rowsOk() = false; return true; // a row that is not an object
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
            if ((topKey_ == Top::entries || topKey_ == Top::samples) && isArray) {
                depth_ = 2;
                inSamples_ = topKey_ == Top::samples;
                (inSamples_ ? samples_ : map_).clear();
                rowsOk() = true;
                return true;
            }
            if (topKey_ == Top::volume) volume_.reset();
            if (topKey_ == Top::entries) entriesOk_ = false;
            if (topKey_ == Top::samples) samplesOk_ = false;
            if (topKey_ == Top::generation) generation_.reset();
            break;
        case 2:
            if (!isArray) {
                depth_ = 3;
                fields_ = {};
                field_ = kFieldCount;
                return true;
            }
            rowsOk() = false;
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
        if (depth_ == 3 && !enter(inSamples_ ? samples_ : map_, fields_, inSamples_)) rowsOk() = false;
        --depth_;
        return true;
    }

    HashCache::Map map_, samples_;
    std::optional<std::string> volume_;
    std::optional<uint64_t> generation_;
    bool isObject_ = false;
    bool entriesOk_ = false;
    bool samplesOk_ = false;
    bool inSamples_ = false;
    int depth_ = 0; // 1 in the file's object, 2 in its rows, 3 in one row
    int skip_ = 0;  // nesting inside a value that is skipped
    Top topKey_ = Top::other;
    size_t field_ = kFieldCount;
    Fields fields_;
};

// Output through a fixed buffer, flushed to the descriptor as it fills.
class StreamOut {
public:
    explicit StreamOut(int fd) : fd_(fd) { buffer_.reserve(kSize + 512); }
    void put(std::string_view s) {
        buffer_ += s;
        if (buffer_.size() >= kSize) flush();
    }
    template <class T>
    void field(const char* key, T value) {
        buffer_ += key;
        char num[24];
        auto r = std::to_chars(num, num + sizeof num, value);
        buffer_.append(num, r.ptr);
    }
    bool flush() {
        ok_ = ok_ && fileops::writeAll(fd_, buffer_);
        buffer_.clear();
        return ok_;
    }
    bool ok() const { return ok_; }

private:
    static constexpr size_t kSize = 1 << 20;
    int fd_;
    std::string buffer_;
    bool ok_ = true;
};

// The `limit`-th largest run number among those of `pick`, and how many of the selected rows
// carry exactly that number and are still to be written: rows below it are left out.
template <class Pick>
std::pair<uint32_t, size_t> cutOff(const HashCache::Map& map, size_t limit, Pick pick) {
    std::vector<uint32_t> seen;
    for (const auto& [key, k] : map)
        if (pick(k)) seen.push_back(k.seen);
    if (seen.size() <= limit) return {0, SIZE_MAX};
    if (limit == 0) return {UINT32_MAX, 0};
    std::nth_element(seen.begin(), seen.begin() + long(limit - 1), seen.end(), std::greater<>());
    uint32_t threshold = seen[limit - 1];
    size_t above = size_t(std::count_if(seen.begin(), seen.end(), [&](uint32_t v) { return v > threshold; }));
    return {threshold, limit - above};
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
    MappedFile file(filePath_);
    auto text = file.text();
    if (!text) return;
    uint64_t run = 0;
    {
        Map map;
        map.reserve(text->size() / 120);
        if (CanonicalReader(*text, map, &file).read(volumeUUID_, run)) {
            map_ = std::move(map);
            run_ = uint32_t(std::min(run, kMaxRun)) + 1;
            return;
        }
    }
    // The shortest entry takes about 50 characters; most take twice that.
    CacheFileReader reader(text->size() / 100);
    if (!json::saxParse(*text, reader)) return; // an undecodable or too deep cache is an empty one
    if (auto entries = reader.result(volumeUUID_, run)) {
        map_ = std::move(*entries);
        run_ = uint32_t(std::min(run, kMaxRun)) + 1;
    }
}

std::optional<ContentHash> HashCache::lookup(const Key& key) const { return digests(key).content; }

HashCache::Digests HashCache::digests(const Key& key) const {
    std::lock_guard guard(lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return {};
    it->second.seen = run_;
    Digests d;
    if (it->second.hasContent) d.content = it->second.content;
    if (it->second.hasSample) d.sample = it->second.sample;
    return d;
}

void HashCache::store(const ContentHash& hash, const Key& key) {
    std::lock_guard guard(lock_);
    Known& k = map_[key];
    k.content = hash;
    k.hasContent = true;
    k.seen = run_;
    dirty_ = true;
}

void HashCache::storeSample(const ContentHash& sample, const Key& key) {
    std::lock_guard guard(lock_);
    Known& k = map_[key];
    k.seen = run_;
    if (k.hasSample && k.sample == sample) return;
    k.sample = sample;
    k.hasSample = true;
    dirty_ = true;
}

size_t HashCache::count() const {
    std::lock_guard guard(lock_);
    return size_t(std::count_if(map_.begin(), map_.end(), [](const auto& e) { return e.second.hasContent; }));
}

size_t HashCache::sampleCount() const {
    std::lock_guard guard(lock_);
    return size_t(std::count_if(map_.begin(), map_.end(), [](const auto& e) { return !e.second.hasContent; }));
}

bool HashCache::isDirty() const {
    std::lock_guard guard(lock_);
    return dirty_;
}

void HashCache::save() {
    // The save comes after the last store: the lock is held while the rows are streamed out, in
    // place of a copy of the whole map.
    std::lock_guard guard(lock_);
    if (!dirty_) return;
    dirty_ = false;
    fileops::writeFileAtomically(filePath_, [this](int fd) { return writeTo(fd); });
}

bool HashCache::writeTo(int fd) const {
    auto [entryCut, entryQuota] = cutOff(map_, maxSavedEntries, [](const Known& k) { return k.hasContent; });
    auto [sampleCut, sampleQuota] = cutOff(map_, maxSavedSamples, [](const Known& k) { return !k.hasContent; });
    StreamOut out(fd);
    out.put("{\"volumeUUID\":");
    out.put(json::encode(json::Json(volumeUUID_)));
    out.field(",\"generation\":", run_);
    // Rows of the newest runs first come first; rows at the cut-off run fill what room is left.
    auto keep = [](const Known& k, uint32_t cut, size_t& quota) {
        if (k.seen > cut) return true;
        if (k.seen < cut || quota == 0) return false;
        if (quota != SIZE_MAX) --quota;
        return true;
    };
    // One row: the key, the content digest in "entries" rows, the times, the sample digest when
    // known and the run that last confirmed it.
    auto row = [&](bool& first, const Key& key, const Known& k, bool withContent) {
        out.put(first ? "{" : ",{");
        first = false;
        out.field("\"fileID\":", key.fileID);
        out.field(",\"mtimeNsec\":", key.mtimeNsec);
        out.field(",\"size\":", key.size);
        if (withContent) {
            out.field(",\"low\":", k.content.low);
            out.field(",\"high\":", k.content.high);
        }
        out.field(",\"ctimeNsec\":", key.ctimeNsec);
        out.field(",\"btimeNsec\":", key.btimeNsec);
        if (k.hasSample) {
            out.field(",\"sampleLow\":", k.sample.low);
            out.field(",\"sampleHigh\":", k.sample.high);
        }
        out.field(",\"seen\":", k.seen);
        out.put("}");
        return out.ok();
    };
    bool first = true;
    out.put(",\"entries\":[");
    for (const auto& [key, k] : map_)
        if (k.hasContent && keep(k, entryCut, entryQuota) && !row(first, key, k, true)) return false;
    first = true;
    out.put("],\"samples\":[");
    for (const auto& [key, k] : map_)
        if (!k.hasContent && k.hasSample && keep(k, sampleCut, sampleQuota) && !row(first, key, k, false)) return false;
    out.put("]}");
    return out.flush();
}

} // namespace velmora
