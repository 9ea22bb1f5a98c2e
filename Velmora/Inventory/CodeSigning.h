#pragma once
#include <optional>
#include <string>
#include <vector>

#include "Velmora/Inventory/AppSource.h"
#include "Velmora/Inventory/VendorKeys.h"

// What a bundle's code signature says about it. Every function reads the signature anew and
// answers "nothing" when it can't be read.
namespace velmora {

std::optional<std::string> signingCommonName(const std::string& bundle);
AppSource classifyAppSource(const std::string& bundle, bool systemLocation);
std::optional<std::string> signingVendorName(const std::string& bundle);
std::vector<std::string> entitlementAppGroups(const std::string& bundle);
std::optional<std::string> signingTeamIdentifier(const std::string& bundle);

// The company in a certificate common name: after the first ": ", before the last " (", trimmed
// of blanks and tabs; nothing when that leaves nothing.
std::optional<std::string> vendorFromCommonName(const std::string& commonName);

// Who owns a Library item, judged from the identifier in its name.
struct CacheOwnerContext {
    StringSet claimedIdentifiers; // identifiers of installed applications
    StringSet presentIdentifiers; // running applications, exact
    StringSet presentPrefixes;    // launchd job names, dotted prefixes either way
    std::string ownBundleID;      // lower case
};

enum CacheOwner : int {
    installedNotRunning = 0,
    appleOwned = 1,
    activeOrOwn = 2,
    noIdentifier = 3,
    unclaimed = 4,
};

int classifyCacheOwner(const std::string& itemName, const CacheOwnerContext& context);

} // namespace velmora
