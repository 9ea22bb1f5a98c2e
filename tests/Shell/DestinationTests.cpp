// The sections' table holds together: every section once, in order, with a name, a title and a
// symbol the app can draw.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "Velmora/Shell/Destination.h"
#include "Velmora/Shell/Symbols.h"

using namespace velmora;

TEST(Destination, TheListHoldsEveryCaseOnceInDeclarationOrder) {
    // Each list entry must equal its index, so the enumeration has no gaps or reordering; the list
    // must end with auditLog.
    for (size_t i = 0; i < allDestinations.size(); ++i) EXPECT_EQ(int(allDestinations[i]), int(i)) << i;
    EXPECT_EQ(allDestinations.back(), Destination::auditLog); // the last case of the enumeration
}

TEST(Destination, RawValuesAreUniqueIdentifiersThatRoundTrip) {
    std::set<std::string_view> seen;
    for (auto d : allDestinations) {
        // Every raw value is non-empty, unused before, starts lower-case, is alphanumeric, and
        // maps back to its case.
        const std::string_view raw = rawValue(d);
        ASSERT_FALSE(raw.empty()) << int(d);
        EXPECT_TRUE(seen.insert(raw).second) << "used twice: " << raw;
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(raw.front()))) << raw;
        for (char c : raw) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << raw;
        EXPECT_EQ(destinationFromRaw(raw), d);
        // Only the exact value matches.
        std::string capitalised(raw);
        capitalised[0] = char(std::toupper(static_cast<unsigned char>(capitalised[0])));
        // Near misses are rejected: a capitalised form, a trailing or leading space, or a dropped
        // first character.
        for (const std::string& wrong :
             {capitalised, std::string(raw) + " ", " " + std::string(raw), std::string(raw.substr(1))})
            EXPECT_FALSE(destinationFromRaw(wrong)) << "'" << wrong << "'";
    }
    EXPECT_FALSE(destinationFromRaw(""));
}

TEST(Destination, TitlesAndSymbolsAreDistinctAndDrawable) {
    std::set<std::string_view> titles, images;
    for (auto d : allDestinations) {
        // Titles are non-empty, unpadded and unique. Symbol names are unique and each must resolve
        // to an icon file.
        const std::string_view t = title(d), image = systemImage(d);
        ASSERT_FALSE(t.empty()) << rawValue(d);
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(t.front())) ||
                     std::isspace(static_cast<unsigned char>(t.back())))
            << rawValue(d);
        EXPECT_TRUE(titles.insert(t).second) << "title used twice: " << t;
        EXPECT_TRUE(images.insert(image).second) << "symbol used twice: " << image;
        EXPECT_TRUE(symbols::iconFile(image).has_value()) << rawValue(d) << " → " << image << " has no icon";
    }
}
