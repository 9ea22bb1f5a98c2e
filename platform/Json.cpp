#include "platform/Json.h"

namespace velmora::json {

namespace {
[[noreturn]] void fail(const char* key, const char* what) {
    throw DecodeError(std::string("key \"") + key + "\": " + what);
}
const Json* find(const Json& object, const char* key) {
    if (!object.is_object()) throw DecodeError("not an object");
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}
std::string asString(const Json& v, const char* key) {
    if (!v.is_string()) fail(key, "not a string");
    return v.get<std::string>();
}
int64_t asInt64(const Json& v, const char* key) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) fail(key, "out of range");
        return int64_t(u);
    }
    if (!v.is_number_integer()) fail(key, "not an integer");
    return v.get<int64_t>();
}
double asDouble(const Json& v, const char* key) {
    if (!v.is_number()) fail(key, "not a number");
    return v.get<double>();
}
bool asBool(const Json& v, const char* key) {
    if (!v.is_boolean()) fail(key, "not a boolean");
    return v.get<bool>();
}
Uuid asUuid(const Json& v, const char* key) {
    auto u = Uuid::parse(asString(v, key));
    if (!u) fail(key, "not a UUID");
    return *u;
}
} // namespace

const Json& require(const Json& object, const char* key) {
    auto v = find(object, key);
    if (!v) fail(key, "missing");
    return *v;
}
std::string requireString(const Json& o, const char* k) { return asString(require(o, k), k); }
int64_t requireInt64(const Json& o, const char* k) { return asInt64(require(o, k), k); }
uint64_t requireUInt64(const Json& o, const char* k) {
    const Json& v = require(o, k);
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
    fail(k, "not an unsigned integer");
}
double requireDouble(const Json& o, const char* k) { return asDouble(require(o, k), k); }
bool requireBool(const Json& o, const char* k) { return asBool(require(o, k), k); }
Date requireDate(const Json& o, const char* k) { return Date{asDouble(require(o, k), k)}; }
Uuid requireUuid(const Json& o, const char* k) { return asUuid(require(o, k), k); }

std::optional<std::string> optionalString(const Json& o, const char* k) {
    auto v = find(o, k);
    return v ? std::optional(asString(*v, k)) : std::nullopt;
}
std::optional<int64_t> optionalInt64(const Json& o, const char* k) {
    auto v = find(o, k);
    return v ? std::optional(asInt64(*v, k)) : std::nullopt;
}
std::optional<double> optionalDouble(const Json& o, const char* k) {
    auto v = find(o, k);
    return v ? std::optional(asDouble(*v, k)) : std::nullopt;
}
std::optional<bool> optionalBool(const Json& o, const char* k) {
    auto v = find(o, k);
    return v ? std::optional(asBool(*v, k)) : std::nullopt;
}
std::optional<Date> optionalDate(const Json& o, const char* k) {
    auto v = find(o, k);
    return v ? std::optional(Date{asDouble(*v, k)}) : std::nullopt;
}
std::optional<Uuid> optionalUuid(const Json& o, const char* k) {
    auto v = find(o, k);
    return v ? std::optional(asUuid(*v, k)) : std::nullopt;
}

std::string encode(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json parse(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        throw DecodeError(e.what());
    }
}

bool saveStateFile(const std::string& path, const Json& value) {
    return fileops::writeFileAtomically(path, encode(value));
}

} // namespace velmora::json
