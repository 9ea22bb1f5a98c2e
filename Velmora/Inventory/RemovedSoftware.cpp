/*
 * Builds the list of removed software that ownerMatching looks names up in. removedReceiptApps
 * reads installer receipts whose bills of materials place applications in /Applications that are
 * all gone. load drops those whose name or vendor still matches an installed application, then
 * adds Library identifiers that unclaimedLibraryIdentifiers finds unclaimed. Receipt ghosts
 * therefore come before identifier ghosts and win ties in ownerMatching. Cancellation keeps
 * whatever has been collected.
 */
#include "Velmora/Inventory/RemovedSoftware.h"

#include <algorithm>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/Inventory/Identifiers.h"
#include "Velmora/Inventory/Listing.h"
#include "Velmora/Inventory/Shell.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Trash/ProtectedLocations.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

// System folders first, then the same names under the user's Library.
std::vector<std::string> libraryRoots() {
    std::vector<std::string> out = systemLibraryFolders();
    std::string library = places::userLibraryDirectory();
    for (auto name : kSystemLibraryFolderNames) out.push_back(places::joinPath(library, name));
    return out;
}

std::optional<std::string> receiptInstallPrefix(const std::optional<plist::Value>& receipt) {
    if (!receipt) return std::nullopt;
    return receipt->stringAt("InstallPrefixPath");
}

std::vector<std::string> bomApplicationPaths(const std::string& listing, const std::string& installPrefix) {
    // Slashes are trimmed from both ends, so "/", "" and "//" all give the root "/", and
    // "/Applications/" gives "/Applications".
    size_t b = installPrefix.find_first_not_of('/');
    std::string trimmed =
        b == std::string::npos ? "" : installPrefix.substr(b, installPrefix.find_last_not_of('/') - b + 1);
    std::string root = "/" + trimmed;
    std::vector<std::string> out;
    size_t i = 0;
    // The <= lets a last line without a newline be read; after a final newline it yields an empty
    // line, which is skipped.
    while (i <= listing.size()) {
        size_t j = listing.find('\n', i);
        if (j == std::string::npos) j = listing.size();
        std::string line = listing.substr(i, j - i);
        i = j + 1;
        if (text::startsWith(line, "./")) line = line.substr(2);
        if (line.empty() || line == ".") continue;
        std::string path = places::standardizePath(places::joinPath(root, line));
        static const std::string kApps = "/Applications/";
        // Only entries directly inside /Applications count: with root "/",
        // "./Applications/Tool.app" is kept while "./Applications/Tool.app/Contents" and
        // "/Applications/" itself are not.
        if (!text::startsWith(path, kApps) || path.size() == kApps.size()) continue;
        if (path.find('/', kApps.size()) != std::string::npos) continue;
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> removedReceiptApps() {
    std::vector<std::pair<std::string, std::string>> out;
    auto cancel = CancellationToken::current();
    std::string receipts = places::systemPath("/var/db/receipts");
    // A missing or unreadable receipts folder gives no results.
    for (auto& name : entryNames(receipts).value_or(std::vector<std::string>{})) {
        if (!text::endsWith(name, ".plist")) continue;
        if (cancel.isCancelled()) return out;
        // Drops the six characters of ".plist".
        std::string id = name.substr(0, name.size() - 6);
        if (text::startsWith(id, "com.apple.") || text::contains(id, "orlent")) continue;
        std::string bom = places::joinPath(receipts, id + ".bom");
        if (!fileops::exists(bom)) continue;
        // A receipt without an install prefix is read as installed at "/".
        std::string prefix = receiptInstallPrefix(plist::readFile(places::joinPath(receipts, name))).value_or("");
        // lsbom -s prints only the path of each entry; the run is limited to 20 seconds.
        auto listing = Shell::runTool("lsbom", {"-s", bom}, 20);
        // A failed run or a timeout, reported as -1, skips the receipt.
        if (listing.status != 0) continue;
        auto paths = bomApplicationPaths(listing.output, prefix);
        if (paths.empty()) continue;
        // One surviving bundle is enough to treat the receipt as still installed.
        if (std::any_of(paths.begin(), paths.end(), [](auto& p) { return fileops::exists(places::systemPath(p)); }))
            continue;
        auto parts = text::splitNonEmpty(id, '.');
        if (parts.size() < 2) continue;
        // The vendor comes from the second part of the identifier, "acme" in "com.acme.pkg.tool".
        std::string vendor = vendorKey(parts[1]);
        if (vendor.empty()) continue;
        // "/Applications/Tool.app" gives the name "Tool".
        for (auto& p : paths) out.emplace_back(vendor, text::deletingPathExtension(places::lastComponent(p)));
    }
    return out;
}

bool vendorStillInstalled(const std::string& vendor, const StringSet& knownAppNames, const StringSet& knownVendors) {
    StringSet keys = knownVendors;
    for (auto& name : knownAppNames) keys.insert(vendorKey(name));
    // Lengths here are as text::characterCount counts them.
    size_t vendorLength = text::characterCount(vendor);
    for (auto& m : keys) {
        if (m.empty()) continue;
        // The tests in turn: an exact match; a key of at least 4 inside the vendor; a vendor of at
        // least 4 inside a key, so "acme" matches "acmesoft"; or a vendor of at least 3 that
        // starts a key, so "abc" matches "abcde".
        if (m == vendor) return true;
        if (text::characterCount(m) >= 4 && text::contains(vendor, m)) return true;
        if (vendorLength >= 4 && text::contains(m, vendor)) return true;
        if (vendorLength >= 3 && text::startsWith(m, vendor)) return true;
    }
    return false;
}

StringSet unclaimedLibraryIdentifiers(const StringSet& knownBundleIDs, const StringSet& knownAppNames) {
    StringSet out;
    auto cancel = CancellationToken::current();
    for (auto& folder : libraryRoots()) {
        if (cancel.isCancelled()) return out;
        // Entries whose names give no identifier, Apple identifiers and names stripGroupPrefix
        // rejects are skipped; the set drops duplicates across folders.
        for (auto& entry : directoryChildren(folder, true)) {
            auto id = bundleIDFromFileName(places::lastComponent(entry));
            if (!id) continue;
            std::string lower = text::lowercased(*id);
            if (isAppleIdentifier(lower) || text::contains(lower, "orlent")) continue;
            auto stripped = stripGroupPrefix(lower);
            if (!stripped) continue;
            if (isUnclaimedIdentifier(*stripped, knownBundleIDs, knownAppNames)) out.insert(*stripped);
        }
    }
    return out;
}

RemovedSoftware RemovedSoftware::load(const StringSet& knownBundleIDs, const StringSet& knownAppNames,
                                      const StringSet& knownVendors) {
    RemovedSoftware out;
    auto cancel = CancellationToken::current();
    StringSet installedNameKeys;
    for (auto& name : knownAppNames) installedNameKeys.insert(vendorKey(name));
    for (auto& [vendor, name] : removedReceiptApps()) {
        if (cancel.isCancelled()) break;
        // An application whose name key equals an installed application's is not a ghost.
        if (installedNameKeys.count(vendorKey(name))) continue;
        if (vendorStillInstalled(vendor, knownAppNames, knownVendors)) continue;
        Ghost g{name, nameTokens(name), vendorKey(name)};
        // The vendor is added as a token, so names matching the vendor also resolve to this
        // application.
        g.tokens.insert(vendor);
        out.ghosts.push_back(std::move(g));
    }
    for (auto& id : unclaimedLibraryIdentifiers(knownBundleIDs, knownAppNames)) {
        if (cancel.isCancelled()) return out;
        // Identifier ghosts are matched by their tokens and by the identifier's letters and digits
        // joined.
        out.ghosts.push_back(Ghost{id, nameTokens(id), text::lettersAndNumbers(id)});
    }
    return out;
}

std::optional<std::string> RemovedSoftware::ownerMatching(std::string_view name) const {
    std::string key = vendorKey(name);
    size_t length = text::characterCount(key);
    // Keys shorter than 3 and generic words never match, so common short names are not claimed.
    if (length < 3 || genericNameWords().count(key)) return std::nullopt;
    for (auto& g : ghosts)
        if (g.tokens.count(key) || (length >= 5 && text::contains(g.joined, key))) return g.owner;
    return std::nullopt;
}

} // namespace velmora
