/*
 * Turns what a bundle's code signature says into answers: where an application came from, its
 * vendor, its app groups and its team. It also judges which application owns a Library item. Each
 * signing helper calls readCodeSignature itself, so nothing is cached between calls.
 * classifyCacheOwner works from names only, against identifier sets gathered by the caller.
 */
#include "Velmora/Inventory/CodeSigning.h"

#include <array>

#include "Velmora/Inventory/CodeSignature.h"
#include "Velmora/Inventory/Identifiers.h"
#include "Velmora/Inventory/TextRules.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

std::string_view rawValue(AppSource source) {
    switch (source) {
    case AppSource::system: return "system";
    case AppSource::appStore: return "appStore";
    case AppSource::developerID: return "developerID";
    case AppSource::unsigned_: return "unsigned";
    }
    // Reached only for a value outside the enumeration.
    return "unsigned";
}

std::optional<AppSource> appSourceFromRaw(std::string_view raw) {
    // Inverse of rawValue; text that matches no raw value gives nothing.
    for (auto s : {AppSource::system, AppSource::appStore, AppSource::developerID, AppSource::unsigned_})
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

std::optional<std::string> signingCommonName(const std::string& bundle) {
    auto sig = readCodeSignature(bundle);
    if (!sig || sig->certificateCommonNames.empty()) return std::nullopt;
    // certificateNames lists the signer first, so front() is the signing certificate's name.
    auto& name = sig->certificateCommonNames.front();
    if (!name || name->empty()) return std::nullopt;
    return name;
}

AppSource classifyAppSource(const std::string& bundle, bool systemLocation) {
    // The order matters: a system location wins, then an App Store receipt, and only after those
    // is any certificate looked at.
    if (systemLocation) return AppSource::system;
    if (fileops::exists(places::joinPath(bundle, "Contents/_MASReceipt/receipt"))) return AppSource::appStore;
    // Nothing here can be validated against Apple's anchor, so no signature proves a system app.
    auto name = signingCommonName(bundle);
    if (!name) return AppSource::unsigned_;
    for (auto prefix :
         {"Developer ID Application", "Apple Development", "Apple Distribution", "3rd Party Mac Developer"})
        if (text::startsWith(*name, prefix)) return AppSource::developerID;
    return AppSource::unsigned_;
}

std::optional<std::string> vendorFromCommonName(const std::string& commonName) {
    std::string s = commonName;
    // Example: "Developer ID Application: Some Vendor (AB12CD34EF)" becomes "Some Vendor
    // (AB12CD34EF)" after ": ", then "Some Vendor" before the last " (".
    if (auto colon = s.find(": "); colon != std::string::npos) s = s.substr(colon + 2);
    if (auto paren = s.rfind(" ("); paren != std::string::npos) s = s.substr(0, paren);
    s = text::trimBlanks(s);
    if (s.empty()) return std::nullopt;
    return s;
}

std::optional<std::string> signingVendorName(const std::string& bundle) {
    auto name = signingCommonName(bundle);
    if (!name) return std::nullopt;
    return vendorFromCommonName(*name);
}

std::vector<std::string> entitlementAppGroups(const std::string& bundle) {
    std::vector<std::string> out;
    auto sig = readCodeSignature(bundle);
    if (!sig || !sig->entitlements || !sig->entitlements->dictionary()) return out;
    for (auto key :
         {"com.apple.security.application-groups", "com.apple.private.security.restricted-application-groups"})
        if (auto groups = sig->entitlements->stringArrayAt(key)) out.insert(out.end(), groups->begin(), groups->end());
    return out;
}

std::optional<std::string> signingTeamIdentifier(const std::string& bundle) {
    auto sig = readCodeSignature(bundle);
    if (!sig) return std::nullopt;
    return sig->teamIdentifier;
}

int classifyCacheOwner(const std::string& itemName, const CacheOwnerContext& context) {
    auto derived = bundleIDFromFileName(itemName);
    if (!derived) return noIdentifier;
    std::string id = text::lowercased(*derived);
    if (text::startsWith(id, "com.apple.")) return appleOwned;
    const auto& own = context.ownBundleID;
    // This also catches the app's own sub-identifiers, e.g. own "com.x.app" with item
    // "com.x.app.helper".
    if (id == own || text::startsWith(id, own + ".")) return activeOrOwn;

    std::optional<std::string> owner;
    // An exact claim is checked first, then the first claimed identifier that is a dotted prefix.
    // When several prefixes fit, which one wins depends on the set's iteration order.
    if (context.claimedIdentifiers.count(id))
        owner = id;
    else
        for (auto& claimed : context.claimedIdentifiers)
            if (text::startsWith(id, claimed + ".")) {
                owner = claimed;
                break;
            }
    if (!owner) return unclaimed;

    auto isPresent = [&](const std::string& x) {
        if (context.presentIdentifiers.count(x)) return true;
        for (auto& m : context.presentPrefixes)
            if (m == x || text::startsWith(x, m + ".") || text::startsWith(m, x + ".")) return true;
        return false;
    };
    // The item counts as present when either its own identifier or its owner's identifier is
    // present.
    if (isPresent(id) || isPresent(*owner)) return activeOrOwn;
    return installedNotRunning;
}

} // namespace velmora
