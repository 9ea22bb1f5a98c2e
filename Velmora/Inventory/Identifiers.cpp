/*
 * Recognises bundle identifiers in the names of Library entries and judges them against known
 * applications. bundleIDFromFileName strips file suffixes and an optional team prefix, then relies
 * on hasReverseDNSShape and teamPrefixRemainder. isUnclaimedIdentifier checks an identifier
 * against installed bundle identifiers and application names. nameTokens reduces a name to its
 * distinctive words. Every function is pure string work except containerOwnerIdentifier, which
 * reads a container's metadata property list.
 */
#include "Velmora/Inventory/Identifiers.h"

#include <algorithm>

#include "Velmora/Inventory/PropertyList.h"
#include "Velmora/Inventory/TextRules.h"
#include "platform/Places.h"

namespace velmora {

// For example, "com.example.app" with minParts 3 gives three parts, and the first, "com", is 3
// letters, so it passes. "a.b.c" fails because its first part has only 1 letter.
bool hasReverseDNSShape(std::string_view name, size_t minParts) {
    auto parts = text::splitNonEmpty(name, '.');
    if (parts.empty() || parts.size() < minParts) return false;
    auto chars = text::characters(parts[0]);
    if (chars.size() < 2 || chars.size() > 6) return false;
    return std::all_of(chars.begin(), chars.end(), [](auto& c) { return text::isLetter(c); });
}

std::optional<std::string> teamPrefixRemainder(std::string_view name) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto chars = text::characters(name.substr(0, dot));
    // Length is counted in characters, not bytes. For example, "ABCDE12345.com.foo" gives
    // "com.foo", while "ABCDEFGHIJ.com.foo" has no digit and gives nothing.
    if (chars.size() != 10) return std::nullopt;
    bool digit = false;
    for (auto& c : chars) {
        bool isDigit = text::isNumber(c);
        if (!isDigit && !text::isUppercaseLetter(c)) return std::nullopt;
        digit = digit || isDigit;
    }
    if (!digit) return std::nullopt;
    auto rest = name.substr(dot + 1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::optional<std::string> bundleIDFromFileName(std::string_view name) {
    std::string stem(name);
    for (std::string_view suffix : {".plist", ".savedState", ".binarycookies"})
        if (text::endsWith(stem, suffix)) stem.resize(stem.size() - suffix.size());
    // Team-prefixed names need only 2 parts after the prefix, e.g. "ABCDE12345.com.foo.plist"
    // gives "com.foo". Unprefixed names need 3, so "com.foo" on its own is rejected.
    if (auto rest = teamPrefixRemainder(stem); rest && hasReverseDNSShape(*rest, 2)) return rest;
    if (hasReverseDNSShape(stem, 3)) return stem;
    return std::nullopt;
}

bool isAppleIdentifier(std::string_view identifier) {
    std::string id = text::lowercased(identifier);
    // Matches "com.apple" itself, its dotted children, and identifiers that embed it, e.g.
    // "group.com.apple.notes".
    return id == "com.apple" || text::startsWith(id, "com.apple.") || text::contains(id, ".com.apple.");
}

std::optional<std::string> stripGroupPrefix(std::string_view name) {
    std::string lower = text::lowercased(name);
    size_t prefix;
    if (text::startsWith(lower, "group."))
        prefix = 6;
    else if (text::startsWith(lower, "groups."))
        prefix = 7;
    else
        return std::string(name);
    // "group." and "groups." are ASCII, so the prefix has the same length in the original.
    std::string rest(name.substr(std::min(prefix, name.size())));
    // When the rest isn't identifier-shaped, nothing is returned, e.g. "group.x" leaves "x", which
    // fails. Names without the prefix pass through unchanged.
    if (!hasReverseDNSShape(rest, 2)) return std::nullopt;
    return rest;
}

std::optional<std::string> containerOwnerIdentifier(const std::string& containerFolder) {
    auto plist = plist::readFile(places::joinPath(containerFolder, ".com.apple.containermanagerd.metadata.plist"));
    if (!plist) return std::nullopt;
    auto id = plist->stringAt("MCMMetadataIdentifier");
    if (!id || id->empty()) return std::nullopt;
    return id;
}

bool sharesVendorPrefix(std::string_view a, std::string_view b) {
    auto pa = text::splitNonEmpty(a, '.'), pb = text::splitNonEmpty(b, '.');
    // True when both have at least two parts and the first two match, e.g. "com.foo.a" and
    // "com.foo.b".
    return pa.size() >= 2 && pb.size() >= 2 && pa[0] == pb[0] && pa[1] == pb[1];
}

bool isUnclaimedIdentifier(const std::string& identifier, const StringSet& knownBundleIDs,
                           const StringSet& knownAppNames) {
    if (knownBundleIDs.count(identifier)) return false;
    // The identifier counts as claimed when it relates to any known identifier: as a dotted prefix
    // in either direction, or by sharing the first two parts.
    for (auto& k : knownBundleIDs)
        if (text::startsWith(identifier, k + ".") || text::startsWith(k, identifier + ".") ||
            sharesVendorPrefix(identifier, k))
            return false;
    auto parts = text::splitNonEmpty(identifier, '.');
    std::string last = parts.empty() ? identifier : parts.back();
    // Last parts under 4 characters skip the name test. Otherwise spaces are removed from each app
    // name first: "com.x.Maps" has last part "Maps", which is contained in "MapsPro" from "Maps
    // Pro".
    if (text::characterCount(last) >= 4)
        for (auto& name : knownAppNames) {
            std::string spaceless = name;
            spaceless.erase(std::remove(spaceless.begin(), spaceless.end(), ' '), spaceless.end());
            if (text::contains(spaceless, last)) return false;
        }
    return true;
}

const std::unordered_set<std::string>& genericNameWords() {
    // The set is built once, on first use, and then shared.
    static const std::unordered_set<std::string> words{
        "app",      "apps",   "data",  "cache", "caches", "support", "common",  "shared", "extras", "assets",
        "plugins",  "plugin", "tools", "temp",  "tmp",    "logs",    "pro",     "lite",   "free",   "premium",
        "standard", "studio", "suite", "cloud", "photo",  "photos",  "video",   "audio",  "music",  "media",
        "raw",      "edit",   "user",  "users", "local",  "files",   "library", "system", "core",   "main",
        "com",      "org",    "net",   "www",   "info",   "dev",     "group"};
    return words;
}

std::unordered_set<std::string> nameTokens(std::string_view name) {
    std::unordered_set<std::string> out;
    for (auto& run : text::letterAndNumberRuns(name)) {
        std::string lower = text::lowercased(run);
        // For example, "Photo-Editor_Pro" gives the runs photo, editor and pro. photo and pro are
        // generic, so only "editor" remains.
        if (text::characterCount(lower) >= 3 && !genericNameWords().count(lower)) out.insert(lower);
    }
    return out;
}

} // namespace velmora
