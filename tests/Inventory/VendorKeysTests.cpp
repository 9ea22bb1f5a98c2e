#include <gtest/gtest.h>

#include "Velmora/Inventory/VendorKeys.h"

using namespace velmora;

TEST(VendorKey, ReducesNamesToComparisonKeys) {
    struct Case {
        const char* name;
        const char* key;
    } cases[] = {
        {"Apple Inc.", "apple"},
        {"Foo GmbH", "foo"},
        {"Foo Ltd.", "foo"},
        {"Acme Corp.", "acme"},
        {"ACME s.r.o.", "acme"},
        {"Example Corporation", "example"},
        // One walk through the list: a suffix already passed is not removed later.
        {"Acme Software Inc", "acme"},
        {"Acme Inc Software", "acmeinc"},
        {"Über Tools AG", "übertools"},
        {"3D-Vision Oy", "3dvision"},
        {"Inc", "inc"},
        {" Inc", ""},
        {" .-_ !", ""},
        // Letters of any script and other numeric characters stay; combining marks stay with
        // their letter, symbols go.
        {"Café Tools", "cafétools"},
        {"Ｆｕｌｌ Width", "ｆｕｌｌwidth"},
        {"Ⅻ Studio™", "ⅻstudio"},
        {"Лаборатория Ltd", "лаборатория"},
    };
    for (auto& c : cases) EXPECT_EQ(vendorKey(c.name), c.key) << c.name;
}

TEST(MatchesKnownName, LooseContainmentRules) {
    struct Case {
        const char* key;
        StringSet known;
        bool match;
    } cases[] = {
        {"ab", {}, true},
        {"", {}, true},
        {"abc", {}, false},
        {"abc", {"abc"}, true},
        {"abc", {"xabcx"}, false},
        {"acme", {"acmetools"}, true},
        {"acmetoolsinc", {"acme"}, true},
        {"macro", {"mac"}, false},
        {"abcd", {""}, false},
        {"abcd", {"", "zzz", "abcd"}, true},
        // Counts are characters, not bytes: "ééé" is three characters.
        {"ééé", {}, false},
        {"éé", {}, true},
        {"xéééx", {"ééé"}, false},
        {"xééééx", {"éééé"}, true},
    };
    for (auto& c : cases) EXPECT_EQ(matchesKnownName(c.key, c.known), c.match) << c.key;
}
