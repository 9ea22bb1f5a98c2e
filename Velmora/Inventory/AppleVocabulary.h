#pragma once
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora {

// The words Apple's own components use on this machine, collected once per scan.
struct AppleVocabulary {
    std::unordered_set<std::string> tokens;     // dotted pieces (3+ characters) of "com.apple." names
    std::vector<std::string> names;             // lower-cased "com.apple." names, ".plist" removed
    std::vector<std::string> frameworkPrefixes; // lower-cased framework stems of 5+ characters
};

AppleVocabulary appleVocabulary();
// Whether a Library item belongs to macOS.
bool isAppleOwned(const std::string& item, const std::unordered_set<std::string>& tokens,
                  const std::vector<std::string>& names, const std::vector<std::string>& frameworkPrefixes);
inline bool isAppleOwned(const std::string& item, const AppleVocabulary& v) {
    return isAppleOwned(item, v.tokens, v.names, v.frameworkPrefixes);
}
// The folder holds an entry whose lower-cased name begins with "com.apple.".
bool containsAppleEntry(const std::string& folder);
// The item's last path component, lower-cased, letters and numbers only.
std::string matchKey(const std::string& item);

} // namespace velmora
