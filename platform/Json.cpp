/*
 * Strict typed readers over JSON objects, plus a parser with a depth limit. Each require and
 * optional reader looks the key up through find, which treats null the same as absent. It then
 * converts the value through an as- helper that throws DecodeError naming the key. parse and
 * saxParse wrap the library's event parser in DepthLimited, which counts open containers and stops
 * the parse past kMaxDepth.
 */
#include "platform/Json.h"

namespace velmora::json {

namespace {
[[noreturn]] void fail(const char* key, const char* what) {
    throw DecodeError(std::string("key \"") + key + "\": " + what);
}
const Json* find(const Json& object, const char* key) {
    // Any reader given a non-object throws here, optional readers included, with a message that
    // names no key.
    if (!object.is_object()) throw DecodeError("not an object");
    auto it = object.find(key);
    // A null value counts as absent: require reports "missing" and the optional readers give
    // nullopt.
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}
std::string asString(const Json& v, const char* key) {
    if (!v.is_string()) fail(key, "not a string");
    return v.get<std::string>();
}
int64_t asInt64(const Json& v, const char* key) {
    // The library keeps non-negative integers as unsigned. One above INT64_MAX is refused, never
    // wrapped.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) fail(key, "out of range");
        return int64_t(u);
    }
    // A float such as 3.0 is not an integer to the library, so it is refused here.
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
Date asDate(const Json& v, const char* key) {
    double seconds = asDouble(v, key);
    // The test is written negated so that NaN, which fails both comparisons, is refused as well.
    if (!(seconds >= kEarliestDate && seconds <= kLatestDate)) fail(key, "date out of range");
    return Date{seconds};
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
    // Negative integers and floats fall through to fail, which never returns, so no return follows
    // it.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
    fail(k, "not an unsigned integer");
}
double requireDouble(const Json& o, const char* k) { return asDouble(require(o, k), k); }
bool requireBool(const Json& o, const char* k) { return asBool(require(o, k), k); }
Date requireDate(const Json& o, const char* k) { return asDate(require(o, k), k); }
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
    return v ? std::optional(asDate(*v, k)) : std::nullopt;
}
std::optional<Uuid> optionalUuid(const Json& o, const char* k) {
    auto v = find(o, k);
    return v ? std::optional(asUuid(*v, k)) : std::nullopt;
}

// Compact output with no indentation and no ASCII escaping. Invalid UTF-8 in strings is replaced
// with U+FFFD instead of making dump throw.
std::string encode(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {
// Passes every event on to `inner` and stops the parse at the first container past the limit.
// A template, so that the tree builder below is called directly, as the plain parser calls it.
template <class Inner>
class DepthLimited {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit DepthLimited(Inner& inner) : inner_(inner) {}

    bool null() { return inner_.null(); }
    bool boolean(bool v) { return inner_.boolean(v); }
    bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
    bool string(string_t& v) { return inner_.string(v); }
    bool binary(binary_t& v) { return inner_.binary(v); }
    bool key(string_t& v) { return inner_.key(v); }
    // enter counts before it checks, so the outermost container is depth 1. The container that
    // would be depth 65 returns false and never reaches inner_.
    bool start_object(std::size_t n) { return enter() && inner_.start_object(n); }
    bool end_object() { return leave() && inner_.end_object(); }
    bool start_array(std::size_t n) { return enter() && inner_.start_array(n); }
    bool end_array() { return leave() && inner_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        // The builder in parse allows exceptions, so this call may throw a library exception;
        // parse catches it.
        inner_.parse_error(at, token, e);
        return false;
    }
    // Once enter has refused a container, depth_ stays above the limit, because the parse stops
    // and no matching leave runs. This is what tells a depth stop apart from malformed text.
    bool tooDeep() const { return depth_ > kMaxDepth; }

private:
    bool enter() { return ++depth_ <= kMaxDepth; }
    bool leave() {
        --depth_;
        return true;
    }
    Inner& inner_;
    int depth_ = 0;
};
} // namespace

Json parse(std::string_view text) {
    Json out;
    // The builder fills out. The true allows exceptions, so syntax errors surface as library
    // exceptions.
    nlohmann::detail::json_sax_dom_parser<Json> builder(out, true);
    DepthLimited limited(builder);
    try {
        // A false return means the parse stopped without throwing; the depth count says whether
        // nesting was the cause.
        if (!Json::sax_parse(text, &limited)) {
            if (limited.tooDeep()) throw DecodeError("nested deeper than " + std::to_string(kMaxDepth) + " levels");
            throw DecodeError("malformed JSON");
        }
    } catch (const Json::exception& e) {
        // Library errors are rethrown as DecodeError, so callers catch a single type.
        throw DecodeError(e.what());
    }
    return out;
}

bool saxParse(std::string_view text, nlohmann::json_sax<Json>& sax) {
    // Inner here is the abstract SAX interface, so each forwarded call is virtual.
    DepthLimited<nlohmann::json_sax<Json>> limited(sax);
    return Json::sax_parse(text, &limited);
}

bool saveStateFile(const std::string& path, const Json& value) {
    return fileops::writeFileAtomically(path, encode(value));
}

} // namespace velmora::json
