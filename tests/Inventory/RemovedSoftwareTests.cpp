/*
 * Tests how software that is gone is detected: turning lsbom listings into bundle paths, reading a
 * receipt's install prefix, deciding whether a vendor still has software installed, matching
 * folder names to removed owners, and the full load from receipts and Library identifiers with a
 * scripted lsbom whose calls are logged.
 */
#include <gtest/gtest.h>

#include "Velmora/Inventory/RemovedSoftware.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

// Only lines naming a .app bundle itself count. They are joined to the prefix with slashes
// collapsed and ".." resolved. Entries inside a bundle, repeated bundles and bundles that do not
// land under /Applications are dropped, and first-appearance order is kept.
TEST(RemovedSoftware, BillOfMaterialsPaths) {
    struct Case {
        std::string listing, prefix;
        std::vector<std::string> paths;
    } cases[] = {
        {"./Tool.app\n./Tool.app/Contents\n./Tool.app/Contents/Info.plist\n",
         "Applications",
         {"/Applications/Tool.app"}},
        {".\n./Applications\n./Applications/Tool.app/Contents/Info.plist\n", "/", {}},
        {"./Applications/A.app\n./Applications/B.app\n./Applications/A.app\n",
         "",
         {"/Applications/A.app", "/Applications/B.app"}},
        {"./A.app\n", "//Applications//", {"/Applications/A.app"}},
        {"./Tool.app\n", "Library", {}},
        {"./../Applications/X.app\n", "Library", {"/Applications/X.app"}},
        {"", "Applications", {}},
    };
    for (auto& c : cases) EXPECT_EQ(bomApplicationPaths(c.listing, c.prefix), c.paths) << c.listing;
}

TEST(RemovedSoftware, InstallPrefixOfAReceipt) {
    EXPECT_EQ(receiptInstallPrefix(plist::Value(plist::Dictionary{{"InstallPrefixPath", "Applications"}})),
              "Applications");
    // A prefix of another type counts as missing, just like a missing receipt.
    EXPECT_EQ(receiptInstallPrefix(plist::Value(plist::Dictionary{{"InstallPrefixPath", 3}})), std::nullopt);
    EXPECT_EQ(receiptInstallPrefix(std::nullopt), std::nullopt);
}

// The cases show a vendor counts as installed when it equals or begins a known vendor or an app
// name without spaces, or begins with one: "acm" and "photosyncpro" match, while the two-letter
// "ac" does not.
TEST(RemovedSoftware, VendorStillInstalled) {
    StringSet names{"photo sync"}, vendors{"acmetools"};
    struct Case {
        const char* vendor;
        bool installed;
    } cases[] = {{"acmetools", true},    {"acme", true},   {"acm", true},  {"ac", false},
                 {"photosyncpro", true}, {"other", false}, {"photo", true}};
    for (auto& c : cases) EXPECT_EQ(vendorStillInstalled(c.vendor, names, vendors), c.installed) << c.vendor;
}

// Each ghost holds an owner, its word tokens and those tokens joined. "Acme Inc." matches through
// a whole token. Substrings of the joined form count only for probes of five characters or more,
// and a generic word matches nothing.
TEST(RemovedSoftware, OwnerMatching) {
    RemovedSoftware removed;
    removed.ghosts = {{"Acme Photo", {"acme"}, "acmephoto"},
                      {"com.widgetco.maker", {"widgetco", "maker"}, "comwidgetcomaker"}};
    struct Case {
        const char* name;
        std::optional<std::string> owner;
    } cases[] = {
        {"Acme", "Acme Photo"},
        {"Acme Inc.", "Acme Photo"},
        {"Widgetco", "com.widgetco.maker"},
        {"comw", std::nullopt},          // four characters are never looked for in `joined`
        {"mwidg", "com.widgetco.maker"}, // five are
        {"Support", std::nullopt},       // generic
        {"ac", std::nullopt},
        {"Nothing Here", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(removed.ownerMatching(c.name), c.owner) << c.name;
}

TEST(RemovedSoftware, LoadsReceiptsAndUnclaimedLibraryIdentifiers) {
    MacFixture fx;
    std::string receipts = fx.sys("/var/db/receipts/");
    // Each receipt is a binary plist holding its identifier and prefix, plus a .bom file whose
    // text the fake lsbom prints back as the listing.
    auto receipt = [&](const std::string& id, const std::string& prefix, const std::string& bom) {
        fx.writePlist(receipts + id + ".plist",
                      plist::Dictionary{{"PackageIdentifier", id}, {"InstallPrefixPath", prefix}},
                      plist::Format::binary);
        writeFile(receipts + id + ".bom", bom);
    };
    receipt("com.acmesoft.tool.pkg", "Applications", "./Acme Tool.app\n./Acme Tool.app/Contents\n");
    receipt("com.present.pkg", "/", "./Applications/Present.app\n");
    fx.makeApp(fx.sys("/Applications/Present.app"), {});
    receipt("com.apple.pkg.Safari", "/", "./Applications/Safari.app\n");
    receipt("us.orlent.velmora.pkg", "/", "./Applications/Velmora.app\n");
    receipt("toolinstaller", "/", "./Applications/Lone.app\n");
    receipt("com.installed.pkg", "/", "./Applications/Editor.app\n"); // its app name is installed elsewhere
    // The FAIL marker makes lsbom exit 1, so this receipt yields nothing. The next receipt has no
    // bom at all, and the one after has an unreadable plist but a readable bom.
    receipt("com.failing.pkg", "/", "FAIL");
    fx.writePlist(receipts + "com.nobom.pkg.plist", plist::Dictionary{});
    writeFile(receipts + "org.unreadable.pkg.plist", "garbage");
    writeFile(receipts + "org.unreadable.pkg.bom", "./Applications/Gone.app\n");
    // The fake lsbom prints the "bill of materials", logs the receipts it was asked about, and fails on FAIL.
    fx.fakeTool("lsbom", "[ \"$1\" = -s ] || exit 2\necho \"$2\" >> '" + fx.scratch("lsbom.log") +
                             "'\ngrep -q FAIL \"$2\" && exit 1\ncat \"$2\"");

    // Library entries: one unclaimed identifier, Apple's, our own, one claimed by vendor prefix.
    writeFile(fx.lib("Caches/org.ghostly.app"), "x");
    writeFile(fx.lib("Caches/com.apple.finder"), "x");
    writeFile(fx.lib("Preferences/org.notalibraryroot.app.plist"), "x"); // Preferences is not searched
    writeFile(fx.lib("Caches/us.orlent.Velmora"), "x");
    makeDirs(fx.lib("Group Containers/group.com.editorco.shared"));
    makeDirs(fx.sys("/Library/Application Support/net.sysghost.daemon"));

    StringSet ids{"com.editorco.editor"}, names{"editor"}, vendors{"editorco"};
    // In each pair, the vendor is the second dot-separated part of the receipt identifier. Editor
    // still appears because removedReceiptApps does not consult installed names. The failing and
    // bom-less receipts drop out, while the unreadable plist still yields Gone through its bom.
    auto receiptApps = removedReceiptApps();
    std::sort(receiptApps.begin(), receiptApps.end());
    EXPECT_EQ(receiptApps, (std::vector<std::pair<std::string, std::string>>{
                               {"acmesoft", "Acme Tool"}, {"installed", "Editor"}, {"unreadable", "Gone"}}));
    auto log = fileops::readFile(fx.scratch("lsbom.log"));
    ASSERT_TRUE(log) << "lsbom was never asked";
    // Proves lsbom really ran, and that Apple's receipts and this application's own were skipped
    // before any call.
    EXPECT_NE(log->find("com.acmesoft.tool.pkg.bom"), std::string::npos);
    EXPECT_EQ(log->find("com.apple"), std::string::npos);
    EXPECT_EQ(log->find("orlent"), std::string::npos);

    auto removed = RemovedSoftware::load(ids, names, vendors);
    std::vector<std::string> owners;
    for (auto& g : removed.ghosts) owners.push_back(g.owner);
    // Editor is not a ghost because its name is in names. The group container is claimed by the
    // vendor set. That leaves the two receipt apps and two unclaimed identifiers: one from Caches
    // and one from the system Application Support.
    ASSERT_EQ(owners.size(), 4u) << ::testing::PrintToString(owners);
    // Receipt ghosts first, in receipt order; then identifiers in any order.
    EXPECT_EQ(std::set<std::string>(owners.begin(), owners.begin() + 2), (std::set<std::string>{"Acme Tool", "Gone"}));
    EXPECT_EQ(std::set<std::string>(owners.begin() + 2, owners.end()),
              (std::set<std::string>{"org.ghostly.app", "net.sysghost.daemon"}));
    for (auto& g : removed.ghosts)
        if (g.owner == "Acme Tool") {
            // Tokens include the receipt's vendor part, which is how "AcmeSoft" finds this owner
            // below although the app name lacks it.
            EXPECT_EQ(g.tokens, (std::unordered_set<std::string>{"acme", "tool", "acmesoft"}));
            EXPECT_EQ(g.joined, "acmetool");
        }
    EXPECT_EQ(removed.ownerMatching("AcmeSoft"), "Acme Tool");
    EXPECT_EQ(removed.ownerMatching("Ghostly"), "org.ghostly.app");

    // Once the bundle is back, the receipt names nothing.
    fx.makeApp(fx.sys("/Applications/Acme Tool.app"), {});
    for (auto& [vendor, name] : removedReceiptApps()) EXPECT_NE(name, "Acme Tool");

    // Without lsbom no receipt is examined.
    ToolTable::set("lsbom", "");
    EXPECT_TRUE(removedReceiptApps().empty());
}
