/*
 * Tests that build app bundles and plain program files with a fixture, give them code signatures
 * with chosen certificates, identifiers and entitlements, and check what the signing readers
 * report. Each test makes its bundles through MacFixture::makeApp and then asks several readers
 * about the same path, so the readers must agree on one signature per bundle. Source
 * classification is checked against location, App Store receipt and the prefix of the
 * certificate's common name. The vendor parser and the cache-owner classifier are checked on plain
 * strings, with no files at all.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Velmora/Inventory/CodeSignature.h"
#include "Velmora/Inventory/CodeSigning.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;
using plist::Array;
using plist::Dictionary;

TEST(CodeSigning, ReadsTheSignatureOfTheBundleExecutable) {
    MacFixture fx;
    Signing s;
    s.identifier = "com.example.tool";
    s.teamIdentifier = "A1B2C3D4E5";
    // The team identifier also ends the common name; the vendor expected below drops only that
    // final parenthesised group and keeps '(With Parens)'.
    s.commonName = "Developer ID Application: Name (With Parens) Ltd (A1B2C3D4E5)";
    // The chain's other certificates come first in the CMS; the signer is still the one named.
    s.extraCertificates = {"Apple Root CA", "Developer ID Certification Authority"};
    // Both group keys feed entitlementAppGroups; its expected output lists the ordinary
    // application-groups values first and the restricted value last.
    s.entitlements = Dictionary{
        {"com.apple.private.security.restricted-application-groups", Array{"A1B2C3D4E5.restricted"}},
        {"com.apple.security.application-groups", Array{"A1B2C3D4E5.group.one", "group.com.example.two"}},
    };
    // The same signature goes into a thin and a universal program, so the reader must find it in
    // either layout and give identical results.
    for (bool universal : {false, true}) {
        s.universal = universal;
        // std::to_string of a bool goes through int, so the two passes write 'Tool0.app' and
        // 'Tool1.app'.
        auto app = fx.makeApp(fx.sys("/Applications/Tool" + std::to_string(universal) + ".app"), {.signing = s});
        EXPECT_EQ(signingCommonName(app), s.commonName);
        EXPECT_EQ(signingVendorName(app), "Name (With Parens) Ltd");
        EXPECT_EQ(signingTeamIdentifier(app), "A1B2C3D4E5");
        EXPECT_EQ(entitlementAppGroups(app),
                  (std::vector<std::string>{"A1B2C3D4E5.group.one", "group.com.example.two", "A1B2C3D4E5.restricted"}));
        // With false for the system location, the Developer ID certificate decides the source.
        EXPECT_EQ(classifyAppSource(app, false), AppSource::developerID);
        auto sig = readCodeSignature(app);
        ASSERT_TRUE(sig);
        EXPECT_EQ(sig->identifier, "com.example.tool");
        // Three names: the two extra chain certificates plus the signer, so the signer is picked
        // by its name and not by its position.
        EXPECT_EQ(sig->certificateCommonNames.size(), 3u);
    }
}

TEST(CodeSigning, SourceOfEachKindOfBundle) {
    MacFixture fx;
    // A nullopt common name gives a signature without a certificate, the ad hoc case.
    auto signedBy = [](std::optional<std::string> cn) {
        Signing s;
        s.identifier = "x";
        s.commonName = cn;
        return s;
    };
    // Each case pairs the bundle traits with the location flag given to classifyAppSource and the
    // expected source and vendor.
    struct Case {
        std::string name;
        AppTraits traits;
        bool systemLocation;
        AppSource source;
        std::optional<std::string> vendor;
    } cases[] = {
        {"DevID",
         {.signing = signedBy("Developer ID Application: Example Corp (A1B2C3D4E5)")},
         false,
         AppSource::developerID,
         "Example Corp"},
        {"AppleDev",
         {.signing = signedBy("Apple Development: Jane Roe (Z9Y8X7W6V5)")},
         false,
         AppSource::developerID,
         "Jane Roe"},
        {"AppleDist",
         {.signing = signedBy("Apple Distribution: Example Corp (A1B2C3D4E5)")},
         false,
         AppSource::developerID,
         "Example Corp"},
        {"ThirdParty",
         {.signing = signedBy("3rd Party Mac Developer Application: Ex (A1)")},
         false,
         AppSource::developerID,
         "Ex"},
        {"OtherKind", {.signing = signedBy("Mac Developer: Someone (A1)")}, false, AppSource::unsigned_, "Someone"},
        {"AdHoc", {.signing = signedBy(std::nullopt)}, false, AppSource::unsigned_, std::nullopt},
        {"Unsigned", {}, false, AppSource::unsigned_, std::nullopt},
        // No signature is read for a system location; an App Store receipt decides over any signature.
        {"SystemPlace", {}, true, AppSource::system, std::nullopt},
        {"Store",
         {.signing = signedBy("Mac Developer: Someone (A1)"), .appStoreReceipt = true},
         false,
         AppSource::appStore,
         "Someone"},
        {"StoreUnsigned", {.appStoreReceipt = true}, false, AppSource::appStore, std::nullopt},
    };
    // Only the four certificate kinds above give developerID; 'Mac Developer:' still yields a
    // vendor name but counts as unsigned_.
    for (auto& c : cases) {
        auto app = fx.makeApp(fx.sys("/Applications/" + c.name + ".app"), c.traits);
        EXPECT_EQ(classifyAppSource(app, c.systemLocation), c.source) << c.name;
        EXPECT_EQ(signingVendorName(app), c.vendor) << c.name;
    }
    // These bundles were made in the loop above, so their paths are reused for the remaining
    // readers.
    auto adhoc = fx.sys("/Applications/AdHoc.app");
    EXPECT_EQ(signingTeamIdentifier(fx.sys("/Applications/Unsigned.app")), std::nullopt);
    EXPECT_TRUE(entitlementAppGroups(adhoc).empty());
    EXPECT_EQ(signingCommonName(adhoc), std::nullopt);
}

TEST(CodeSigning, UnreadableProgramsGiveNoAnswer) {
    MacFixture fx;
    // The bundle starts out signed, then each damaged input overwrites its executable, so
    // everything except the program bytes looks complete.
    auto app = fx.makeApp(fx.sys("/Applications/Broken.app"),
                          {.signing = Signing{.commonName = "Developer ID Application: X (Y)"}});
    std::string exe = app + "/Contents/MacOS/Broken";
    // The damaged inputs are slices of the same bytes a signed executable would hold.
    std::string good = machOProgram(Signing{.commonName = "Developer ID Application: X (Y)"});
    // Truncated signatures, a load command pointing past the end, random bytes, an empty file.
    for (std::string bytes : {good.substr(0, good.size() - 40), good.substr(0, 80), std::string("\xcf\xfa\xed\xfe", 4),
                              std::string(500, '\xfa'), std::string()}) {
        writeFile(exe, bytes);
        EXPECT_EQ(signingCommonName(app), std::nullopt);
        EXPECT_EQ(classifyAppSource(app, false), AppSource::unsigned_);
    }
    EXPECT_EQ(signingCommonName(fx.sys("/Applications/Missing.app")), std::nullopt);
    // A plain program file is read directly.
    writeFile(fx.sys("/Library/Application Support/X/tool"), good);
    // Outside a bundle the path itself is read as the program, so the intact bytes give the full
    // common name.
    EXPECT_EQ(signingCommonName(fx.sys("/Library/Application Support/X/tool")), "Developer ID Application: X (Y)");
}

TEST(CodeSigning, VendorFromCommonName) {
    struct Case {
        const char* cn;
        std::optional<std::string> vendor;
    } cases[] = {
        {"Developer ID Application: Example Corp (A1B2C3D4E5)", "Example Corp"},
        {"Developer ID Application: Name (With Parens) Ltd (A1B2C3D4E5)", "Name (With Parens) Ltd"},
        {"Developer ID Application: ", std::nullopt},
        {"Developer ID Application:  (X)", std::nullopt},
        {"Developer ID Application: \t(X)", "(X)"},
        {"  Plain Name\t", "Plain Name"},
        {"A: B: C (D)", "B: C"},
    };
    // The text after the first ': ' is kept, a last group that begins with a space and '(' is cut,
    // and blanks are trimmed; a tab before the parenthesis does not count, so '\t(X)' stays '(X)',
    // while an empty result gives nullopt.
    for (auto& c : cases) EXPECT_EQ(vendorFromCommonName(c.cn), c.vendor) << c.cn;
}

TEST(CacheOwner, ClassifiesByIdentifier) {
    // Two identifiers are known and none is present; the copies below each mark one thing present,
    // so a case's code can be compared across contexts.
    CacheOwnerContext idle{{"com.example.app", "org.tool.main"}, {}, {}, "us.orlent.velmora"};
    CacheOwnerContext running = idle;
    running.presentIdentifiers = {"com.example.app"};
    CacheOwnerContext withJob = idle;
    withJob.presentPrefixes = {"com.example.app.agent"};
    struct Case {
        const char* name;
        const CacheOwnerContext* context;
        int code;
    } cases[] = {
        {"com.example.app.plist", &idle, 0},
        {"com.example.app.widget.savedState", &idle, 0},
        {"com.example.app.plist", &running, 2},
        {"com.example.app.widget.savedState", &running, 2},
        {"com.example.app", &withJob, 2},
        {"com.apple.Safari.plist", &running, 1},
        {"COM.APPLE.x.y", &idle, 1},
        {"Shared Stuff", &idle, 3},
        {"net.unknown.thing", &running, 4},
        {"us.orlent.Velmora", &idle, 2},
        {"us.orlent.Velmora.helper", &idle, 2},
        {"us.orlent.velmorax", &idle, 4},
        {"ORG.Tool.Main.cache", &idle, 0}, // identifiers are compared lower-cased
    };
    // Traced cases: a name led by a known identifier gives 0 while idle and 2 once that
    // identifier, or a prefix beginning with it, is present; Apple names give 1 in any case; a
    // name without dots gives 3; an unknown identifier gives 4; the context's last field and names
    // under it give 2, but a longer word sharing its start does not.
    for (auto& c : cases) EXPECT_EQ(classifyCacheOwner(c.name, *c.context), c.code) << c.name;
}
