#pragma once
#include <string>
#include <string_view>
#include <vector>

// Unicode rules for comparing names read from other software: characters are extended grapheme
// clusters, classified by their first scalar.
namespace velmora::text {

// Full, locale-independent lower-casing.
std::string lowercased(std::string_view s);
// The extended grapheme clusters of `s`, each as UTF-8.
std::vector<std::string> characters(std::string_view s);
size_t characterCount(std::string_view s);

bool isLetter(std::string_view character);
bool isNumber(std::string_view character);
bool isUppercaseLetter(std::string_view character);
inline bool isLetterOrNumber(std::string_view c) { return isLetter(c) || isNumber(c); }

// Only the characters that are letters or numbers, in order.
std::string lettersAndNumbers(std::string_view s);
// The maximal runs of letters and numbers, in order.
std::vector<std::string> letterAndNumberRuns(std::string_view s);

// The non-empty pieces between occurrences of `separator`.
std::vector<std::string> splitNonEmpty(std::string_view s, char separator);
// Blanks and tabs trimmed from both ends.
std::string trimBlanks(std::string_view s);

// The extension of a file name: what follows its last ".", unless that dot starts the name
// (".plist" has none).
std::string pathExtension(std::string_view name);
// The file name without its extension and that dot.
std::string deletingPathExtension(std::string_view name);

inline bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
inline bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

} // namespace velmora::text
