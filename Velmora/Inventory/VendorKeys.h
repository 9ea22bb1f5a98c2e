#pragma once
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmora {

using StringSet = std::unordered_set<std::string>;

// The comparison key of a company or product name: lower-cased, legal suffixes dropped once each
// in list order, then only letters and numbers kept.
std::string vendorKey(std::string_view name);

// Loose test of a key against known keys: keys under 3 characters always match; otherwise equal,
// or containment in either direction when the contained side has at least 4 characters.
bool matchesKnownName(std::string_view key, const StringSet& known);

} // namespace velmora
