#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Property lists (XML and binary) as plain values.
namespace velmora::plist {

struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};

struct Value {
    std::variant<std::monostate, bool, int64_t, double, std::string, Data, Array, Dictionary> v;

    Value() = default;
    Value(bool b) : v(b) {}
    Value(int i) : v(int64_t(i)) {}
    Value(int64_t i) : v(i) {}
    Value(double d) : v(d) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(Data d) : v(std::move(d)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Dictionary d) : v(std::move(d)) {}

    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    const std::string* string() const { return std::get_if<std::string>(&v); }
    const bool* boolean() const { return std::get_if<bool>(&v); }

    // The value under `key` when this is a dictionary and the key is present.
    const Value* get(const std::string& key) const;
    std::optional<std::string> stringAt(const std::string& key) const;
    std::optional<bool> boolAt(const std::string& key) const;
    // The value under `key` when it is an array whose every element is a string.
    std::optional<std::vector<std::string>> stringArrayAt(const std::string& key) const;
};

// Parses XML or binary property-list bytes; nothing when they are neither.
std::optional<Value> parse(const std::string& bytes);
// Reads and parses a file; nothing when it is unreadable or not a property list.
std::optional<Value> readFile(const std::string& path);

enum class Format { xml, binary };
std::string serialize(const Value& value, Format format);

} // namespace velmora::plist
