#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Velmora/Inventory/VendorKeys.h"

// Tests that turn the names of Library entries into bundle identifiers and judge them.
namespace velmora {

// Split on "."; at least `minParts` parts, the first of 2 to 6 letters.
bool hasReverseDNSShape(std::string_view name, size_t minParts);
// The text after a 10-character team-identifier prefix (upper-case letters and digits, one digit
// at least) and a ".", when not empty.
std::optional<std::string> teamPrefixRemainder(std::string_view name);
// ".plist", ".savedState", ".binarycookies" stripped in turn, then a team-prefixed 2-part
// identifier or a 3-part one.
std::optional<std::string> bundleIDFromFileName(std::string_view name);
bool isAppleIdentifier(std::string_view identifier);
// "group." / "groups." removed (any case) when a 2-part identifier follows; other names unchanged.
std::optional<std::string> stripGroupPrefix(std::string_view name);
// MCMMetadataIdentifier of a container folder's metadata property list.
std::optional<std::string> containerOwnerIdentifier(const std::string& containerFolder);
bool sharesVendorPrefix(std::string_view a, std::string_view b);
bool isUnclaimedIdentifier(const std::string& identifier, const StringSet& knownBundleIDs,
                           const StringSet& knownAppNames);

// Words that never identify software.
const std::unordered_set<std::string>& genericNameWords();
// Lower-cased runs of letters and digits, at least 3 characters, not generic.
std::unordered_set<std::string> nameTokens(std::string_view name);

} // namespace velmora
