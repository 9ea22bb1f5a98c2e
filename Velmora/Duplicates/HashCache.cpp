#include "Velmora/Duplicates/HashCache.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cstdlib>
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
#include <thread>
#include <unistd.h>

#include <blkid/blkid.h>

#include "Velmora/Duplicates/FileInventory.h"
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
constexpr const char* kFieldNames[kFieldCount] = {"fileID",    "mtimeNsec", "size",    "low",      "high",
                                                  "ctimeNsec", "btimeNsec", "endsLow", "endsHigh", "seen"};
constexpr bool kSigned[kFieldCount] = {false, true, true, false, false, true, true, false, false, false};
using Fields = std::array<std::optional<uint64_t>, kFieldCount>;

// Adds a row read from a file; a later row of the same key replaces an earlier one, except that a
// sample row never replaces a content row, which knows more.
void add(HashCache::Table& table, const HashCache::Row& row, bool sampleRow) {
    HashCache::Row& in = table.insert(row.key);
    if (!sampleRow || !in.hasContent) in = row;
}

// Enters one parsed row; false when a field the row needs is missing. Rows of "entries" need the
// key and the content digest, rows of "samples" the key and the sample digest; the change and
// birth times read as 0 when missing, as does the run that last saw the file.
bool enter(HashCache::Table& table, const Fields& f, bool sampleRow) {
    if (!f[fFileID] || !f[fMtime] || !f[fSize]) return false;
    bool content = f[fLow] && f[fHigh];
    bool sample = f[fSampleLow] && f[fSampleHigh];
    if (sampleRow ? !sample : !content) return false;
    HashCache::Row k;
    if (!sampleRow && content) k.content = ContentHash{*f[fLow], *f[fHigh]}, k.hasContent = true;
    if (sample) k.sample = ContentHash{*f[fSampleLow], *f[fSampleHigh]}, k.hasSample = true;
    k.seen = uint32_t(std::min<uint64_t>(f[fSeen].value_or(0), UINT32_MAX));
    k.key = HashCache::Key{*f[fFileID], int64_t(*f[fMtime]), int64_t(*f[fSize]), int64_t(f[fCtime].value_or(0)),
                           int64_t(f[fBtime].value_or(0))};
    add(table, k, sampleRow);
    return true;
}

// The newest run number a file may carry: a larger one is read as this.
constexpr uint64_t kMaxRun = UINT32_MAX - 1;

// A cache file mapped for reading, read ahead in order. The canonical reader copies it a window at
// a time instead, so the file never sits in memory whole beside the entries made from it. Only a
// regular file is mapped (a FIFO at the path is never waited for). The file is only ever replaced
// whole by a rename, so the mapped one cannot shrink under the reader.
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
        if (data_)
            fd_ = fd;
        else
            ::close(fd);
    }
    ~MappedFile() {
        if (fd_ >= 0) ::close(fd_);
        if (data_) ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    // How many times `c` occurs between `from` and `to` (in the mapping), read through a small
    // buffer so that the pages are not mapped twice.
    size_t count(const char* from, const char* to, char c) const {
        constexpr ptrdiff_t kPiece = 256 << 10;
        std::vector<char> buffer;
        size_t n = 0;
        for (const char* at = from; at < to;) {
            const char* until = to - at > kPiece ? at + kPiece : to;
            if (!copy(at, until, buffer)) return n + size_t(std::count(at, to, c));
            n += size_t(std::count(buffer.begin(), buffer.end(), c));
            at = until;
        }
        return n;
    }
    // Copies the file's bytes from `from` to `to` (in the mapping) into `out`, through
    // read(2): the pages are not mapped, so nothing has to be unmapped afterwards (which would stop
    // every thread of the process to flush its address translations).
    bool copy(const char* from, const char* to, std::vector<char>& out) const {
        out.resize(size_t(to - from));
        for (size_t done = 0; done < out.size();) {
            ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, off_t(from - data_) + off_t(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += size_t(got);
        }
        return true;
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
    int fd_ = -1;
};

// One reading position in a file as written by save(): its literals, integers and rows.
class RowCursor {
public:
    RowCursor(const char* p, const char* end) : p_(p), end_(end) {}
    const char* at() const { return p_; }
    bool atEnd() const { return p_ == end_; }
    char peek() const { return p_ < end_ ? *p_ : '\0'; }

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
        uint64_t v = 0;
        for (; p_ < end_; ++p_) {
            unsigned digit = unsigned(uint8_t(*p_)) - '0';
            if (digit > 9) break;
            if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, digit, &v)) return false;
        }
        if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        if (isSigned) {
            if (negative ? v > uint64_t(INT64_MAX) + 1 : v > uint64_t(INT64_MAX)) return false;
            out = negative ? uint64_t(0) - v : v;
        } else {
            out = v;
        }
        return true;
    }
    // One row at a '{': an "entries" row (with its content digest) or a "samples" row, told apart
    // by the field after the size.
    bool row(HashCache::Row& out, bool& sampleRow) {
        static constexpr Field kEntry[] = {fLow, fHigh, fCtime, fBtime};
        static constexpr Field kSample[] = {fCtime, fBtime, fSampleLow, fSampleHigh};
        static const std::string_view kSampleKey = ",\"endsLow\":";
        uint64_t v[kFieldCount] = {};
        if (!lit("{") || !field(fFileID, true, v) || !field(fMtime, false, v) || !field(fSize, false, v)) return false;
        sampleRow = !std::string_view(p_, size_t(end_ - p_)).starts_with(keyTexts()[fLow]);
        for (Field k : sampleRow ? std::span<const Field>(kSample) : std::span<const Field>(kEntry))
            if (!field(k, false, v)) return false;
        // An entry's sample digest is written only when known.
        const bool hasSample = sampleRow || std::string_view(p_, size_t(end_ - p_)).starts_with(kSampleKey);
        if (!sampleRow && hasSample && !(field(fSampleLow, false, v) && field(fSampleHigh, false, v))) return false;
        if (!field(fSeen, false, v) || !lit("}")) return false;
        out = HashCache::Row{};
        out.key =
            HashCache::Key{v[fFileID], int64_t(v[fMtime]), int64_t(v[fSize]), int64_t(v[fCtime]), int64_t(v[fBtime])};
        if (!sampleRow) out.content = ContentHash{v[fLow], v[fHigh]}, out.hasContent = true;
        if (hasSample) out.sample = ContentHash{v[fSampleLow], v[fSampleHigh]}, out.hasSample = true;
        out.seen = uint32_t(std::min<uint64_t>(v[fSeen], UINT32_MAX));
        return true;
    }

private:
    // `"name":` of each field, after the comma that comes before every field but a row's first.
    static const std::array<std::string, kFieldCount>& keyTexts() {
        static const auto texts = [] {
            std::array<std::string, kFieldCount> out;
            for (size_t k = 0; k < kFieldCount; ++k) out[k] = std::string(",\"") + kFieldNames[k] + "\":";
            return out;
        }();
        return texts;
    }
    bool field(Field k, bool first, uint64_t* values) {
        std::string_view key = keyTexts()[k];
        if (first) key.remove_prefix(1);
        return lit(key) && number(kSigned[k], values[k]);
    }

    const char* p_;
    const char* end_;
};

// Reads the file as written by save(), with no white space and the keys in its order; answers
// nothing for any other text, which the general reader then takes. The file's rows are plain
// integers, so this is many times faster than a JSON reader; a large file is cut into stretches
// of whole rows that threads read side by side, straight into their places in the table.
class CanonicalReader {
public:
    CanonicalReader(std::string_view text, HashCache::Table& map, const MappedFile& file)
        : begin_(text.data()), end_(text.data() + text.size()), map_(map), file_(file) {}

    // Whether the text was in the canonical form and written for `volume`; `run` is the newest
    // run it records.
    bool read(const std::string& volume, uint64_t& run) {
        RowCursor c(begin_, end_);
        if (!c.lit("{\"volumeUUID\":\"")) return false;
        const char* start = c.at();
        while (!c.atEnd() && c.peek() != '"') {
            if (c.peek() == '\\' || uint8_t(c.peek()) < 0x20) return false;
            c.lit(std::string_view(c.at(), 1));
        }
        if (c.atEnd()) return false;
        // Another volume's file is left to the general reader, which has the last word on it.
        if (std::string_view(start, size_t(c.at() - start)) != volume) return false;
        c.lit("\"");
        if (!c.lit(",\"generation\":") || !c.number(false, run)) return false;
        if (!c.lit(",\"entries\":[")) return false;
        // A key written twice is left to the general reader, which knows which row wins.
        return body(c.at()) && map_.index();
    }

private:
    // What one stretch held.
    struct Stretch {
        const char* from = nullptr;
        const char* to = nullptr;
        size_t first = 0, count = 0; // its rows' place in the table
        size_t entryRows = 0, sampleRows = 0;
        std::optional<size_t> samplesFrom; // the row (of the table) where "samples" began
        bool ok = false, finished = false; // finished: it read the file's end
    };

    // The rows from `from` (just inside "entries") to the file's end.
    bool body(const char* from) {
        static constexpr std::string_view kRowStart = "{\"fileID\":";
        const size_t length = size_t(end_ - from);
        // The file is read while the folders are listed: it takes the processors the listing leaves,
        // two at least (more only slowed the listing down, which is the longer of the two).
        const int spare = int(std::max(1u, std::thread::hardware_concurrency())) - FileInventory::workerCount();
        const size_t threads = std::clamp<size_t>(length / kPerThread, 1, size_t(std::clamp(spare, 2, 8)));
        // Stretches begin at a row's start ('{' starts rows and nothing else).
        std::vector<Stretch> parts(threads);
        for (size_t i = 0; i < threads; ++i) {
            const char* at = from + length * i / threads;
            if (i > 0) {
                std::string_view rest(at, size_t(end_ - at));
                size_t found = rest.find(kRowStart);
                at = found == std::string_view::npos ? end_ : at + found;
                at = std::max(at, parts[i - 1].from);
            }
            parts[i].from = at;
        }
        for (size_t i = 0; i < threads; ++i) parts[i].to = i + 1 < threads ? parts[i + 1].from : end_;
        auto inParallel = [&](auto work) {
            std::vector<std::thread> pool;
            for (size_t i = 1; i < threads; ++i) pool.emplace_back(work, i);
            work(0);
            for (auto& t : pool) t.join();
        };
        // Rows are counted first, so that each stretch knows where its rows go.
        inParallel([&](size_t i) { parts[i].count = file_.count(parts[i].from, parts[i].to, '{'); });
        size_t total = 0;
        for (auto& part : parts) {
            part.first = total;
            total += part.count;
        }
        auto& rows = map_.rows();
        rows.clear();
        rows.resize(total); // room only: the rows are written by the stretches
        inParallel([&](size_t i) { parts[i].ok = stretch(parts[i], i == 0); });
        // The stretches must join into entry rows, the "samples" key, sample rows and the end.
        size_t entries = 0, separators = 0;
        std::optional<size_t> samplesFrom;
        bool sampleSeen = false;
        for (const auto& part : parts) {
            if (!part.ok || (sampleSeen && part.entryRows)) return false;
            sampleSeen = sampleSeen || part.sampleRows;
            entries += part.entryRows;
            if (part.samplesFrom) ++separators, samplesFrom = part.samplesFrom;
        }
        return separators == 1 && samplesFrom == entries && parts.back().finished;
    }

    // Reads the rows of one stretch into their places; false when the text is not as written. The
    // stretch is copied in windows that reach kRowRoom past their end, so a row begun in one ends
    // in it.
    bool stretch(Stretch& part, bool first) {
        auto& rows = map_.rows();
        size_t next = part.first;
        std::vector<char> window;
        // At the stretch's start: a row, or (at the very first) the end of empty "entries".
        bool wantRow = !first;
        bool sampleSeen = false;
        for (const char* at = part.from; at != part.to;) {
            if (at > part.to) return false;
            const char* until = part.to - at > kWindow ? at + kWindow : part.to; // rows begun before it are read
            if (!file_.copy(at, end_ - until > kRowRoom ? until + kRowRoom : end_, window)) return false;
            RowCursor c(window.data(), window.data() + window.size());
            const bool last = at + window.size() == end_;
            auto position = [&] { return at + (c.at() - window.data()); };
            while (position() < until) {
                if (c.peek() == '{') {
                    bool sampleRow = false;
                    if (next == part.first + part.count || !c.row(rows[next], sampleRow)) return false;
                    ++next;
                    if (sampleRow) {
                        ++part.sampleRows;
                        sampleSeen = true;
                    } else if (sampleSeen) {
                        return false;
                    } else {
                        ++part.entryRows;
                    }
                    if (c.lit(",")) {
                        wantRow = true;
                        continue;
                    }
                } else if (wantRow) {
                    return false;
                }
                wantRow = false;
                // The end of a list: of "entries", then of "samples" and the file.
                if (c.lit("],\"samples\":[")) {
                    if (part.samplesFrom) return false;
                    part.samplesFrom = next;
                } else if (c.lit("]}") && c.atEnd() && last) {
                    part.finished = true;
                } else {
                    return false;
                }
            }
            at = position();
        }
        // A stretch ends after a comma where the next begins.
        return (!wantRow || part.to != end_) && next == part.first + part.count;
    }

    static constexpr ptrdiff_t kWindow = 1 << 20;
    // More than the longest row the canonical form can hold, with the list ends after it.
    static constexpr ptrdiff_t kRowRoom = 1024;
    static constexpr size_t kPerThread = 8 << 20;
    const char* begin_;
    const char* end_;
    HashCache::Table& map_;
    const MappedFile& file_;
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
    std::optional<HashCache::Table> result(const std::string& volume, uint64_t& run) {
        if (!isObject_ || !entriesOk_ || volume_ != volume) return std::nullopt;
        if (samplesOk_)
            for (const auto& row : samples_.rows()) add(map_, row, true);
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
                (inSamples_ ? samples_ : map_) = {};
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

    HashCache::Table map_, samples_;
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

// The `limit`-th largest run number among those of `pick` and `extra` rows of run `extraRun`, and
// how many of the selected rows carry exactly that number and are still to be written: rows below
// it are left out.
template <class Pick>
std::pair<uint32_t, size_t> cutOff(const HashCache::Table& table, size_t extra, uint32_t extraRun, size_t limit,
                                   Pick pick) {
    const auto& rows = table.rows();
    if (extra + size_t(std::count_if(rows.begin(), rows.end(), pick)) <= limit) return {0, SIZE_MAX};
    if (limit == 0) return {UINT32_MAX, 0};
    std::vector<uint32_t> seen(extra, extraRun);
    for (const auto& k : rows)
        if (pick(k)) seen.push_back(k.seen);
    std::nth_element(seen.begin(), seen.begin() + long(limit - 1), seen.end(), std::greater<>());
    uint32_t threshold = seen[limit - 1];
    size_t above = size_t(std::count_if(seen.begin(), seen.end(), [&](uint32_t v) { return v > threshold; }));
    return {threshold, limit - above};
}

// A set of record numbers, one bit each.
class ItemSet {
public:
    void insert(uint32_t item) {
        if (item / 64 >= words_.size()) words_.resize(item / 64 + 1);
        words_[item / 64] |= uint64_t(1) << (item % 64);
    }
    bool contains(uint32_t item) const { return item / 64 < words_.size() && (words_[item / 64] >> (item % 64) & 1); }

private:
    std::vector<uint64_t> words_;
};

} // namespace

// Notes of one kind, appended to an unlinked temporary file through a small buffer and read back
// in the order they came. When no temporary file can be made or written, they stay in memory.
class HashCache::NoteLog {
public:
    explicit NoteLog(const std::string& folder) {
        for (const std::string& dir : {folder, temporaryFolder()}) {
            fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (fd_ >= 0) break;
        }
    }
    ~NoteLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    NoteLog(const NoteLog&) = delete;
    NoteLog& operator=(const NoteLog&) = delete;

    void append(std::span<const Found> found) {
        for (const Found& f : found) maxItem_ = std::max(maxItem_, f.item);
        count_ += found.size();
        buffer_.insert(buffer_.end(), found.begin(), found.end());
        if (buffer_.size() >= kBuffered) flush();
    }
    size_t size() const { return count_; }
    // One above the largest number noted.
    size_t items() const { return count_ ? size_t(maxItem_) + 1 : 0; }
    // Calls `visit` with each note, in the order noted; false when the file could not be read back.
    template <class Visit>
    bool forEach(Visit visit) const {
        std::vector<Found> chunk(stored_ ? kBuffered : 0);
        for (size_t done = 0; done < stored_;) {
            size_t want = std::min(chunk.size(), stored_ - done);
            if (!readAt(chunk.data(), want * sizeof(Found), off_t(done * sizeof(Found)))) return false;
            for (size_t i = 0; i < want; ++i) visit(chunk[i]);
            done += want;
        }
        for (const Found& f : buffer_) visit(f);
        return true;
    }
    void clear() {
        if (fd_ >= 0 && stored_ && ::ftruncate(fd_, 0) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        buffer_ = {};
        writable_ = true;
        stored_ = count_ = 0;
        maxItem_ = 0;
    }

private:
    static constexpr size_t kBuffered = 65536 / sizeof(Found);
    static std::string temporaryFolder() {
        const char* dir = std::getenv("TMPDIR");
        return dir && *dir ? dir : "/tmp";
    }
    // Moves the buffered notes to the file; on a failed write the file is given up and what is
    // not yet in it stays here.
    void flush() {
        if (fd_ < 0 || !writable_) return;
        std::string_view bytes(reinterpret_cast<const char*>(buffer_.data()), buffer_.size() * sizeof(Found));
        if (::lseek(fd_, off_t(stored_ * sizeof(Found)), SEEK_SET) < 0 || !fileops::writeAll(fd_, bytes)) {
            writable_ = false;
            return;
        }
        stored_ += buffer_.size();
        buffer_.clear();
    }
    bool readAt(Found* out, size_t bytes, off_t offset) const {
        auto* p = reinterpret_cast<char*>(out);
        for (size_t got = 0; got < bytes;) {
            ssize_t n = ::pread(fd_, p + got, bytes - got, offset + off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }

    int fd_ = -1;
    bool writable_ = true;
    std::vector<Found> buffer_;
    size_t stored_ = 0; // notes in the file
    size_t count_ = 0;
    uint32_t maxItem_ = 0;
};

// What a save finds among the notes: the numbers of files noted with each digest, and those whose
// rows the cache already had (their digests are in the rows now).
struct HashCache::Pending {
    ItemSet contents, samples, known;
    size_t items = 0; // one above the largest number noted
    size_t newContents = 0, newSamples = 0;
};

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

void HashCache::Table::reserve(size_t rows) {
    rows_.reserve(rows);
    size_t slots = 16;
    while (slots < 2 * rows) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

uint32_t HashCache::Table::probe(const Key& key, size_t from) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = from;; i = (i + 1) & mask) {
        uint32_t slot = slots_[i];
        if (!slot || rows_[slot - 1].key == key) return slot;
    }
}

HashCache::Row* HashCache::Table::find(const Key& key) {
    if (slots_.empty()) return nullptr;
    uint32_t slot = probe(key, KeyHash()(key) & (slots_.size() - 1));
    return slot ? &rows_[slot - 1] : nullptr;
}

void HashCache::Table::find(std::span<const Key> keys, uint32_t* rows) {
    if (slots_.empty()) {
        std::fill_n(rows, keys.size(), 0u);
        return;
    }
    const size_t mask = slots_.size() - 1;
    constexpr size_t kBatch = 16;
    size_t home[kBatch];
    for (size_t b = 0; b < keys.size(); b += kBatch) {
        const size_t n = std::min(kBatch, keys.size() - b);
        for (size_t k = 0; k < n; ++k) {
            home[k] = KeyHash()(keys[b + k]) & mask;
            __builtin_prefetch(&slots_[home[k]]);
        }
        for (size_t k = 0; k < n; ++k)
            if (uint32_t slot = slots_[home[k]]) __builtin_prefetch(&rows_[slot - 1]);
        for (size_t k = 0; k < n; ++k) rows[b + k] = probe(keys[b + k], home[k]);
    }
}

HashCache::Row& HashCache::Table::insert(const Key& key) {
    if (Row* row = find(key)) return *row;
    if (2 * (rows_.size() + 1) > slots_.size()) rehash(std::max<size_t>(16, 2 * slots_.size()));
    rows_.push_back(Row{key, {}, {}, 0, false, false});
    const size_t mask = slots_.size() - 1;
    size_t i = KeyHash()(key) & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = uint32_t(rows_.size());
    return rows_.back();
}

bool HashCache::Table::index() {
    size_t slots = 16;
    while (slots < 2 * rows_.size()) slots *= 2;
    slots_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t r = 0; r < rows_.size(); ++r) {
        size_t i = KeyHash()(rows_[r].key) & mask;
        for (; slots_[i]; i = (i + 1) & mask)
            if (rows_[slots_[i] - 1].key == rows_[r].key) return false;
        slots_[i] = uint32_t(r + 1);
    }
    return true;
}

void HashCache::Table::rehash(size_t slots) {
    slots_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t r = 0; r < rows_.size(); ++r) {
        size_t i = KeyHash()(rows_[r].key) & mask;
        while (slots_[i]) i = (i + 1) & mask;
        slots_[i] = uint32_t(r + 1);
    }
}

HashCache::HashCache(std::string volumeUUID, std::optional<uint64_t> device)
    : filePath_(places::joinPath(duplicatesCacheDirectory(), "hashes-" + volumeUUID + ".json")),
      volumeUUID_(std::move(volumeUUID)), device_(device) {
    load();
}

HashCache::~HashCache() = default;

void HashCache::load() const {
    MappedFile file(filePath_);
    auto text = file.text();
    if (!text) return;
    uint64_t run = 0;
    {
        Table table;
        if (CanonicalReader(*text, table, file).read(volumeUUID_, run)) {
            table_ = std::move(table);
            run_ = uint32_t(std::min(run, kMaxRun)) + 1;
            return;
        }
    }
    // The shortest entry takes about 50 characters; most take twice that.
    CacheFileReader reader(text->size() / 100);
    if (!json::saxParse(*text, reader)) return; // an undecodable or too deep cache is an empty one
    if (auto entries = reader.result(volumeUUID_, run)) {
        table_ = std::move(*entries);
        run_ = uint32_t(std::min(run, kMaxRun)) + 1;
    }
}

void HashCache::settle() const {
    if (!reloadPending_) return;
    reloadPending_ = false;
    table_ = {};
    load();
}

std::optional<ContentHash> HashCache::lookup(const Key& key) const { return digests(key).content; }

HashCache::Digests HashCache::digests(const Key& key) const {
    std::shared_lock shared(lock_);
    std::unique_lock<std::shared_mutex> alone;
    if (reloadPending_) {
        shared.unlock();
        alone = std::unique_lock(lock_);
        settle();
    }
    return confirm(key);
}

HashCache::Reader::Reader(const HashCache& cache) : cache_(cache) {
    if (cache.reloadPending_) {
        std::unique_lock alone(cache.lock_);
        cache.settle();
    }
    hold_ = std::shared_lock(cache.lock_);
}

void HashCache::Reader::find(std::span<const Key> keys, uint32_t* rows) const {
    cache_.table_.find(keys, rows);
    auto& all = cache_.table_.rows();
    for (size_t k = 0; k < keys.size(); ++k)
        if (rows[k]) std::atomic_ref<uint32_t>(all[rows[k] - 1].seen).store(cache_.run_, std::memory_order_relaxed);
}

HashCache::Digests HashCache::Reader::at(uint32_t row) const { return digestsOf(cache_.table_.rows()[row - 1]); }

HashCache::Digests HashCache::confirm(const Key& key) const {
    Row* row = table_.find(key);
    if (!row) return {};
    // Look-ups running side by side may all confirm one row.
    std::atomic_ref<uint32_t>(row->seen).store(run_, std::memory_order_relaxed);
    return digestsOf(*row);
}

HashCache::Digests HashCache::digestsOf(const Row& row) {
    Digests d;
    if (row.hasContent) d.content = row.content;
    if (row.hasSample) d.sample = row.sample;
    return d;
}

void HashCache::store(const ContentHash& hash, const Key& key) {
    std::unique_lock guard(lock_);
    settle();
    Row& k = table_.insert(key);
    k.content = hash;
    k.hasContent = true;
    k.seen = run_;
    dirty_ = true;
}

void HashCache::storeSample(const ContentHash& sample, const Key& key) {
    std::unique_lock guard(lock_);
    settle();
    Row& k = table_.insert(key);
    k.seen = run_;
    if (k.hasSample && k.sample == sample) return;
    k.sample = sample;
    k.hasSample = true;
    dirty_ = true;
}

void HashCache::reserveFound(size_t, size_t) {
    // Notes go to a file as they come: there is no room to reserve, only the file to make.
    std::lock_guard guard(notesLock_);
    if (!sampleNotes_) sampleNotes_ = std::make_unique<NoteLog>(places::parentPath(filePath_));
    if (!contentNotes_) contentNotes_ = std::make_unique<NoteLog>(places::parentPath(filePath_));
}

void HashCache::noteSamples(std::span<const Found> found) {
    reserveFound(0, 0);
    std::lock_guard guard(notesLock_);
    sampleNotes_->append(found);
}

void HashCache::noteContents(std::span<const Found> found) {
    reserveFound(0, 0);
    std::lock_guard guard(notesLock_);
    contentNotes_->append(found);
}

size_t HashCache::count() const {
    std::unique_lock guard(lock_);
    settle();
    const auto& rows = table_.rows();
    return size_t(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.hasContent; }));
}

size_t HashCache::sampleCount() const {
    std::unique_lock guard(lock_);
    settle();
    const auto& rows = table_.rows();
    return size_t(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !r.hasContent; }));
}

bool HashCache::isDirty() const {
    std::shared_lock guard(lock_);
    return dirty_;
}

void HashCache::dropNotes() {
    if (sampleNotes_) sampleNotes_->clear();
    if (contentNotes_) contentNotes_->clear();
}

HashCache::Pending HashCache::foldFound(const KeyOf& keyOf) {
    settle();
    Pending p;
    // A digest of a file the cache knows goes into its row; a known digest found again is no change.
    auto fold = [&](Row* row, const Found& f, ContentHash Row::*digest, bool Row::*has) {
        if (!row) return;
        p.known.insert(f.item);
        row->seen = run_;
        if (!(row->*has) || row->*digest != f.digest()) dirty_ = true;
        row->*digest = f.digest();
        row->*has = true;
    };
    if (contentNotes_)
        contentNotes_->forEach([&](const Found& f) {
            p.contents.insert(f.item);
            fold(table_.find(keyOf(f.item)), f, &Row::content, &Row::hasContent);
        });
    if (sampleNotes_)
        sampleNotes_->forEach([&](const Found& f) {
            p.samples.insert(f.item);
            // A file noted with its content whose row was missing has none.
            Row* row = p.contents.contains(f.item) && !p.known.contains(f.item) ? nullptr : table_.find(keyOf(f.item));
            fold(row, f, &Row::sample, &Row::hasSample);
        });
    p.items = std::max(sampleNotes_ ? sampleNotes_->items() : 0, contentNotes_ ? contentNotes_->items() : 0);
    for (uint32_t i = 0; i < p.items; ++i) {
        if (p.known.contains(i)) continue;
        if (p.contents.contains(i))
            ++p.newContents;
        else if (p.samples.contains(i))
            ++p.newSamples;
    }
    if (p.newContents || p.newSamples) dirty_ = true;
    return p;
}

void HashCache::save(const KeyOf& keyOf) {
    // The save comes after the last store: the lock is held while the rows are streamed out, in
    // place of a copy of the whole table.
    std::unique_lock guard(lock_);
    std::lock_guard notes(notesLock_);
    settle();
    const Pending pending = keyOf ? foldFound(keyOf) : Pending{};
    if (!dirty_) {
        dropNotes();
        return;
    }
    dirty_ = false;
    fileops::writeFileAtomically(filePath_, [&](int fd) { return writeTo(fd, keyOf, pending); });
    // What was noted by number lives on in the file only.
    if (pending.newContents || pending.newSamples) reloadPending_ = true;
    dropNotes();
}

bool HashCache::writeTo(int fd, const KeyOf& keyOf, const Pending& pending) const {
    auto [entryCut, entryQuota] =
        cutOff(table_, pending.newContents, run_, maxSavedEntries, [](const Row& k) { return k.hasContent; });
    auto [sampleCut, sampleQuota] =
        cutOff(table_, pending.newSamples, run_, maxSavedSamples, [](const Row& k) { return !k.hasContent; });
    StreamOut out(fd);
    out.put("{\"volumeUUID\":");
    out.put(json::encode(json::Json(volumeUUID_)));
    out.field(",\"generation\":", run_);
    // Rows of the newest runs first come first; rows at the cut-off run fill what room is left.
    auto keep = [](uint32_t seen, uint32_t cut, size_t& quota) {
        if (seen > cut) return true;
        if (seen < cut || quota == 0) return false;
        if (quota != SIZE_MAX) --quota;
        return true;
    };
    // One row: the key, the content digest in "entries" rows, the times, the sample digest when
    // known and the run that last confirmed it.
    auto row = [&](bool& first, const Key& key, const ContentHash* content, const ContentHash* sample, uint32_t seen) {
        out.put(first ? "{" : ",{");
        first = false;
        out.field("\"fileID\":", key.fileID);
        out.field(",\"mtimeNsec\":", key.mtimeNsec);
        out.field(",\"size\":", key.size);
        if (content) {
            out.field(",\"low\":", content->low);
            out.field(",\"high\":", content->high);
        }
        out.field(",\"ctimeNsec\":", key.ctimeNsec);
        out.field(",\"btimeNsec\":", key.btimeNsec);
        if (sample) {
            out.field(",\"endsLow\":", sample->low);
            out.field(",\"endsHigh\":", sample->high);
        }
        out.field(",\"seen\":", seen);
        out.put("}");
        return out.ok();
    };
    auto tableRow = [&](bool& first, const Row& k, bool withContent) {
        return row(first, k.key, withContent ? &k.content : nullptr, k.hasSample ? &k.sample : nullptr, k.seen);
    };
    // The noted files of the cache's own rows are in those rows. The others are written in order of
    // their numbers, a window of numbers at a time: each window's digests are read back from the
    // notes into two small arrays.
    constexpr size_t kWindow = size_t(1) << 16;
    std::vector<ContentHash> contents, samples;
    auto noted = [&](bool withContent, size_t& quota, uint32_t cut, bool& first) {
        for (size_t from = 0; from < pending.items; from += kWindow) {
            const size_t to = std::min(pending.items, from + kWindow);
            auto wanted = [&](uint32_t i) {
                return !pending.known.contains(i) && withContent == pending.contents.contains(i);
            };
            auto fill = [&](const NoteLog* log, std::vector<ContentHash>& into) {
                into.assign(to - from, ContentHash{});
                return !log || log->forEach([&](const Found& f) {
                    if (f.item >= from && f.item < to && wanted(f.item)) into[f.item - from] = f.digest();
                });
            };
            if ((withContent && !fill(contentNotes_.get(), contents)) || !fill(sampleNotes_.get(), samples))
                return false;
            for (uint32_t i = uint32_t(from); i < to; ++i) {
                if (!wanted(i) || !(withContent || pending.samples.contains(i))) continue;
                if (!keep(run_, cut, quota)) return true;
                const ContentHash* sample = pending.samples.contains(i) ? &samples[i - from] : nullptr;
                if (!row(first, keyOf(i), withContent ? &contents[i - from] : nullptr, sample, run_)) return false;
            }
        }
        return true;
    };
    bool first = true;
    out.put(",\"entries\":[");
    for (const auto& k : table_.rows())
        if (k.hasContent && keep(k.seen, entryCut, entryQuota) && !tableRow(first, k, true)) return false;
    if (pending.newContents && !noted(true, entryQuota, entryCut, first)) return false;
    first = true;
    out.put("],\"samples\":[");
    for (const auto& k : table_.rows())
        if (!k.hasContent && k.hasSample && keep(k.seen, sampleCut, sampleQuota) && !tableRow(first, k, false))
            return false;
    if (pending.newSamples && !noted(false, sampleQuota, sampleCut, first)) return false;
    out.put("]}");
    return out.flush();
}

} // namespace velmora
