#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Uuid.h"

// JSON conventions of every persisted file and IPC payload: keys are member names, dates are
// seconds since 2001-01-01 UTC, enumerations are their raw strings, absent optionals are left out,
// 64-bit integers are exact.
namespace velmora::json {

using Json = nlohmann::json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline Json fromDate(Date d) { return d.sinceReference; }
inline Json fromUuid(const Uuid& u) { return u.toString(); }

// Strict readers: a missing key or a value of the wrong type throws DecodeError.
const Json& require(const Json& object, const char* key);
std::string requireString(const Json& object, const char* key);
int64_t requireInt64(const Json& object, const char* key);
uint64_t requireUInt64(const Json& object, const char* key);
double requireDouble(const Json& object, const char* key);
bool requireBool(const Json& object, const char* key);
Date requireDate(const Json& object, const char* key);
Uuid requireUuid(const Json& object, const char* key);

// Readers of optional keys: absent (or null) gives nullopt; present with the wrong type throws.
std::optional<std::string> optionalString(const Json& object, const char* key);
std::optional<int64_t> optionalInt64(const Json& object, const char* key);
std::optional<double> optionalDouble(const Json& object, const char* key);
std::optional<bool> optionalBool(const Json& object, const char* key);
std::optional<Date> optionalDate(const Json& object, const char* key);
std::optional<Uuid> optionalUuid(const Json& object, const char* key);

template <class T>
void putIfPresent(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}
inline void putIfPresent(Json& object, const char* key, const std::optional<Date>& value) {
    if (value) object[key] = value->sinceReference;
}
inline void putIfPresent(Json& object, const char* key, const std::optional<Uuid>& value) {
    if (value) object[key] = value->toString();
}

// The deepest nesting of arrays and objects a reader accepts. Deeper text is refused while it is
// read, before any value is built, so hostile files cannot exhaust the stack of later copies.
inline constexpr int kMaxDepth = 64;

// The range of stored dates (year 1 to year 4001, as seconds since the reference date): a date
// outside it, however well-formed, is refused.
inline constexpr double kEarliestDate = -63114076800.0;
inline constexpr double kLatestDate = 63113904000.0;

// Compact text, as written to files.
std::string encode(const Json& value);
// Parses text; throws DecodeError on malformed input or nesting deeper than kMaxDepth.
Json parse(std::string_view text);
// Runs `sax` over the text, stopping at nesting deeper than kMaxDepth; false when the text was
// malformed, too deep or `sax` stopped. For readers that do not build a tree.
bool saxParse(std::string_view text, nlohmann::json_sax<Json>& sax);

enum class LoadStatus { loaded, missing, unreadable };

template <class T>
struct Loaded {
    LoadStatus status = LoadStatus::missing;
    std::optional<T> value;
    std::optional<std::string> setAsidePath; // where an unreadable file was moved
};

// Loads a state file through `decode` (Json -> T, throwing on anything it does not accept). A file
// that does not parse or decode is renamed aside at once, so that no later save writes over it.
template <class T, class Decode>
Loaded<T> loadStateFile(const std::string& path, Decode&& decode) {
    Loaded<T> out;
    auto text = fileops::readFile(path);
    if (!text) {
        if (fileops::existsNoFollow(path)) {
            out.status = LoadStatus::unreadable;
            out.setAsidePath = fileops::setAsideUnreadable(path);
        }
        return out;
    }
    try {
        out.value = decode(parse(*text));
        out.status = LoadStatus::loaded;
    } catch (const std::exception&) {
        out.status = LoadStatus::unreadable;
        out.setAsidePath = fileops::setAsideUnreadable(path);
    }
    return out;
}

// Encodes and writes a state file atomically.
bool saveStateFile(const std::string& path, const Json& value);

} // namespace velmora::json
