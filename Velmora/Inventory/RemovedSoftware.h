#pragma once
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/Inventory/VendorKeys.h"

namespace velmora {

// Software that was installed once and is gone: applications of installer receipts whose bundles
// are missing, and reverse-DNS identifiers in the Library that no installed application claims.
struct RemovedSoftware {
    struct Ghost {
        std::string owner;                      // the reported name
        std::unordered_set<std::string> tokens; // lower-cased identifying words
        std::string joined;                     // letters and digits of the owner
        bool operator==(const Ghost&) const = default;
    };
    std::vector<Ghost> ghosts; // in the order made; the first match wins

    // Cancellable: returns the ghosts made so far.
    static RemovedSoftware load(const StringSet& knownBundleIDs, const StringSet& knownAppNames,
                                const StringSet& knownVendors);
    // The owner of the first ghost the name belongs to.
    std::optional<std::string> ownerMatching(std::string_view name) const;
};

// (vendor key, application name) of every non-Apple receipt whose /Applications bundles are all gone.
std::vector<std::pair<std::string, std::string>> removedReceiptApps();
// The distinct paths directly inside /Applications that a bill-of-materials listing installs.
std::vector<std::string> bomApplicationPaths(const std::string& listing, const std::string& installPrefix);
// "InstallPrefixPath" of a parsed receipt.
std::optional<std::string> receiptInstallPrefix(const std::optional<plist::Value>& receipt);
bool vendorStillInstalled(const std::string& vendor, const StringSet& knownAppNames, const StringSet& knownVendors);
// Identifiers named by Library entries that no installed application claims. Cancellable.
StringSet unclaimedLibraryIdentifiers(const StringSet& knownBundleIDs, const StringSet& knownAppNames);

// The 58 folders a stranded folder can lie in: the system Library folders, then the same names
// under the user's Library.
std::vector<std::string> libraryRoots();

} // namespace velmora
