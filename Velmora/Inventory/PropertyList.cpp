/*
 * Converts between libplist node trees and the Value variant. parse lets libplist read XML or
 * binary bytes into a tree, fromNode copies it recursively into Values, and the tree is freed
 * before returning. serialize goes the other way: toNode builds a fresh tree, libplist writes it
 * as XML or binary, and both the tree and the output buffer are freed. No libplist memory outlives
 * a call.
 */
#include "Velmora/Inventory/PropertyList.h"

#include <cstdlib>
#include <plist/plist.h>

#include "platform/FileOps.h"

namespace velmora::plist {

namespace {

// Node types without a case here come back as an empty Value.
Value fromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // The unsigned value is reinterpreted as int64_t, and toNode casts it back, so the bits
        // round-trip.
        return Value(int64_t(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
    }
    case PLIST_STRING: {
        uint64_t len = 0;
        const char* s = plist_get_string_ptr(node, &len);
        // The string is borrowed from the node and copied with its reported length; a null pointer
        // gives an empty string.
        return Value(std::string(s ? s : "", s ? size_t(len) : 0));
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t len = 0;
        // libplist allocates this buffer for the caller, so it is copied and then released with
        // free.
        plist_get_data_val(node, &bytes, &len);
        Data d{std::string(bytes ? bytes : "", bytes ? size_t(len) : 0)};
        free(bytes);
        return Value(std::move(d));
    }
    case PLIST_ARRAY: {
        Array a;
        uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) a.push_back(fromNode(plist_array_get_item(node, i)));
        return Value(std::move(a));
    }
    case PLIST_DICT: {
        Dictionary d;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            // A null value marks the end of the dictionary; each key returned is a separate
            // allocation that is freed at every step.
            plist_dict_next_item(node, it, &key, &val);
            if (!val) {
                free(key);
                break;
            }
            // Because Dictionary is a std::map, entries come out sorted by key, emplace keeps the
            // first of any duplicate key, and null keys are skipped.
            if (key) d.emplace(key, fromNode(val));
            free(key);
        }
        free(it);
        return Value(std::move(d));
    }
    default: return Value();
    }
}

// Builds a new tree owned by the caller; appending a child to an array or dictionary hands that
// child over to the container, so only the root needs freeing.
plist_t toNode(const Value& value) {
    return std::visit(
        [](const auto& x) -> plist_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>)
                return plist_new_bool(x);
            else if constexpr (std::is_same_v<T, int64_t>)
                return plist_new_uint(uint64_t(x));
            else if constexpr (std::is_same_v<T, double>)
                return plist_new_real(x);
            else if constexpr (std::is_same_v<T, std::string>)
                return plist_new_string(x.c_str());
            else if constexpr (std::is_same_v<T, Data>)
                return plist_new_data(x.bytes.data(), x.bytes.size());
            else if constexpr (std::is_same_v<T, Array>) {
                plist_t a = plist_new_array();
                for (auto& e : x) plist_array_append_item(a, toNode(e));
                return a;
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                plist_t d = plist_new_dict();
                for (auto& [k, e] : x) plist_dict_set_item(d, k.c_str(), toNode(e));
                return d;
            } else {
                // Only the empty state reaches here, and it is written as an empty string.
                return plist_new_string("");
            }
        },
        value.v);
}

} // namespace

// Nothing when this value is not a dictionary or the key is absent.
const Value* Value::get(const std::string& key) const {
    auto* d = dictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

std::optional<std::string> Value::stringAt(const std::string& key) const {
    auto* v = get(key);
    // A value of another type counts the same as a missing one.
    if (!v || !v->string()) return std::nullopt;
    return *v->string();
}

std::optional<bool> Value::boolAt(const std::string& key) const {
    auto* v = get(key);
    if (!v || !v->boolean()) return std::nullopt;
    return *v->boolean();
}

std::optional<std::vector<std::string>> Value::stringArrayAt(const std::string& key) const {
    auto* v = get(key);
    if (!v || !v->array()) return std::nullopt;
    std::vector<std::string> out;
    for (auto& e : *v->array()) {
        // One non-string element makes the whole result nothing rather than a shorter list.
        if (!e.string()) return std::nullopt;
        out.push_back(*e.string());
    }
    return out;
}

std::optional<Value> parse(const std::string& bytes) {
    // The length is passed to libplist as uint32_t, so larger inputs are refused rather than
    // truncated.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
    plist_t root = nullptr;
    // libplist detects the format itself; on failure root stays null.
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    if (!root) return std::nullopt;
    Value v = fromNode(root);
    // fromNode has copied everything, so the tree can go.
    plist_free(root);
    return v;
}

std::optional<Value> readFile(const std::string& path) {
    auto bytes = fileops::readFile(path);
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

std::string serialize(const Value& value, Format format) {
    plist_t node = toNode(value);
    char* out = nullptr;
    uint32_t len = 0;
    if (format == Format::xml)
        plist_to_xml(node, &out, &len);
    else
        plist_to_bin(node, &out, &len);
    // When libplist produced no buffer, the result is an empty string.
    std::string s(out ? out : "", out ? len : 0);
    free(out);
    plist_free(node);
    return s;
}

} // namespace velmora::plist
