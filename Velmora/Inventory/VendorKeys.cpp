/*
 * Builds loose comparison keys for company and product names and tests them against a set of known
 * keys.
 */
#include "Velmora/Inventory/VendorKeys.h"

#include <array>

#include "Velmora/Inventory/TextRules.h"

namespace velmora {

std::string vendorKey(std::string_view name) {
    static constexpr std::array<std::string_view, 15> kLegalSuffixes = {
        " gmbh", " inc",   " inc.",     " ltd",    " ltd.", " llc", " limited", " corporation",
        " corp", " corp.", " software", " s.r.o.", " ag",   " ab",  " oy"};
    std::string s = text::lowercased(name);
    // One pass in list order: "acme software inc" loses " inc", then " software", giving "acme";
    // "acme inc software" loses only " software" and ends as "acmeinc".
    for (auto suffix : kLegalSuffixes)
        if (text::endsWith(s, suffix)) s.resize(s.size() - suffix.size());
    return text::lettersAndNumbers(s);
}

bool matchesKnownName(std::string_view key, const StringSet& known) {
    size_t keyLength = text::characterCount(key);
    // Keys this short count as matched, so callers treat them as known and skip them.
    if (keyLength < 3) return true;
    for (auto& member : known) {
        if (member.empty()) continue;
        if (member == key) return true;
        if (text::characterCount(member) >= 4 && text::contains(key, member)) return true;
        if (keyLength >= 4 && text::contains(member, key)) return true;
    }
    return false;
}

} // namespace velmora
