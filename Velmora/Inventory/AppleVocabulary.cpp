/*
 * Works out which names Apple's own components use on this machine and uses them to judge whether
 * a Library item belongs to macOS. appleVocabulary lists eight system and user folders and keeps
 * three things: the lower-cased "com.apple." entry names, their dotted pieces, and the stems of
 * framework folders. isAppleOwned then runs cheap string tests against these collections in turn.
 * Only when every test fails does it fall back to listing the item's own folder on disk.
 */
#include "Velmora/Inventory/AppleVocabulary.h"

#include "Velmora/Inventory/Listing.h"
#include "Velmora/Inventory/TextRules.h"
#include "platform/Places.h"

namespace velmora {

AppleVocabulary appleVocabulary() {
    AppleVocabulary v;
    std::string library = places::userLibraryDirectory();
    for (auto& folder :
         {places::systemPath("/System/Library/PrivateFrameworks"), places::systemPath("/System/Library/Frameworks"),
          places::systemPath("/System/Library/CoreServices"), places::systemPath("/System/Library/LaunchDaemons"),
          places::systemPath("/System/Library/LaunchAgents"), places::systemPath("/usr/libexec"),
          places::joinPath(library, "Preferences"), places::joinPath(library, "Containers")}) {
        for (auto& entry : entryNames(folder).value_or(std::vector<std::string>{})) {
            std::string name = text::lowercased(entry);
            if (!text::startsWith(name, "com.apple.")) continue;
            // ".plist" is 6 characters, so "com.apple.finder.plist" becomes "com.apple.finder",
            // and its pieces com, apple and finder all reach the 3-character minimum and become
            // tokens.
            if (text::endsWith(name, ".plist")) name.resize(name.size() - 6);
            for (auto& piece : text::splitNonEmpty(name, '.'))
                if (text::characterCount(piece) >= 3) v.tokens.insert(piece);
            v.names.push_back(std::move(name));
        }
    }
    for (auto& folder :
         {places::systemPath("/System/Library/PrivateFrameworks"), places::systemPath("/System/Library/Frameworks")})
        for (auto& entry : entryNames(folder).value_or(std::vector<std::string>{})) {
            if (!text::endsWith(entry, ".framework")) continue;
            // ".framework" is 10 characters, so "AppKit.framework" gives the stem "appkit". That
            // stem has 6 characters, so it is kept as a prefix.
            std::string stem = text::lowercased(entry.substr(0, entry.size() - 10));
            if (text::characterCount(stem) >= 5) v.frameworkPrefixes.push_back(std::move(stem));
        }
    return v;
}

std::string matchKey(const std::string& item) {
    return text::lettersAndNumbers(text::lowercased(places::lastComponent(item)));
}

bool containsAppleEntry(const std::string& folder) {
    auto names = entryNames(folder);
    if (!names) return false;
    for (auto& n : *names)
        if (text::startsWith(text::lowercased(n), "com.apple.")) return true;
    return false;
}

bool isAppleOwned(const std::string& item, const std::unordered_set<std::string>& tokens,
                  const std::vector<std::string>& names, const std::vector<std::string>& frameworkPrefixes) {
    if (text::startsWith(text::lowercased(places::lastComponent(item)), "com.apple.")) return true;
    std::string key = matchKey(item);
    if (key.empty()) return false;
    // The whole key must equal a token, so "finder" matches while "finderx" does not.
    if (tokens.count(key)) return true;
    // Only keys of 5 or more characters are searched as substrings of the collected names, so very
    // short keys can't match by accident.
    if (text::characterCount(key) >= 5)
        for (auto& n : names)
            if (text::contains(n, key)) return true;
    for (auto& prefix : frameworkPrefixes)
        if (text::startsWith(key, prefix)) return true;
    // This is the last and only disk-touching test. A path that isn't a readable folder gives
    // false.
    return containsAppleEntry(item);
}

} // namespace velmora
