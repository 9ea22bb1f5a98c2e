/*
 * Tests how system-wide folders are matched to their makers, using fake programs and a scripted
 * pkgutil stub. A folder's owner comes either from the company in a code signature's common name
 * or from the second part of a pkgutil package identifier. systemWideRemnants reports folders
 * whose owner is neither installed nor Apple, or that match a removed-software entry.
 * inferFolderOwner and isApplePackagedPath expose the individual decisions. Without pkgutil, only
 * signatures and the removed-software table can name owners.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Velmora/Inventory/SystemRemnants.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {
// The expected reports show that the company part of this common name becomes the folder's owner,
// as "Widget Works Ltd" does for Signed Co.
Signing by(const std::string& company) {
    return Signing{.commonName = "Developer ID Application: " + company + " (A1B2C3D4E5)"};
}
} // namespace

TEST(SystemRemnants, OwnerSampleFiles) {
    MacFixture fx;
    std::string f = fx.sys("/Library/Application Support/Sample/");
    for (int i = 0; i < 10; ++i) makeDirs(f + "B" + std::to_string(i) + ".bundle");
    // Ten bundles are present, but only eight are sampled.
    EXPECT_EQ(ownerSampleFiles(f).size(), 8u);

    std::string p = fx.sys("/Library/Application Support/Programs/");
    // These programs are unsigned. Of the six, four are sampled, all from bin. readme.txt, PlugIns
    // and anything at the third level are not.
    for (int i = 0; i < 6; ++i) writeProgram(p + "bin/tool" + std::to_string(i), std::nullopt);
    writeFile(p + "readme.txt", "x");
    makeDirs(p + "PlugIns/X.plugin"); // never entered, whatever the case
    makeDirs(p + "bin/deeper/Y.app"); // third level: never visited
    auto programs = ownerSampleFiles(p);
    EXPECT_EQ(programs.size(), 4u);
    for (auto& x : programs) EXPECT_NE(x.find("/bin/tool"), std::string::npos);
}

TEST(SystemRemnants, FindsFoldersOfRemovedOrUnknownMakers) {
    MacFixture fx;
    std::string as = fx.sys("/Library/Application Support/");
    writeProgram(as + "Signed Co/Helper.app/Contents/MacOS/Helper", by("Widget Works Ltd"));
    makeDirs(as + "Two Makers/A.bundle/Contents/MacOS");
    writeProgram(as + "Two Makers/A.bundle/Contents/MacOS/A", by("One Corp"));
    makeDirs(as + "Two Makers/B.bundle/Contents/MacOS");
    writeProgram(as + "Two Makers/B.bundle/Contents/MacOS/B", by("Other Corp"));
    makeDirs(as + "Packaged");         // pkgutil names it
    makeDirs(as + "AppleBits");        // an Apple package installed it
    makeDirs(as + "Nothing Known");    // no signature, no receipt
    makeDirs(as + "com.example.tool"); // named like a bundle identifier
    makeDirs(as + "Installed Vendor");
    writeProgram(as + "Installed Vendor/run", by("Installed Vendor Inc"));
    makeDirs(as + "Ghost");                                         // matched by the removed-software table
    makeDirs(as + "GhostApp");                                      // matched, but Apple packaged it
    writeProgram(fx.sys("/Library/Frameworks/Tiny/bin"), by("Xy")); // owner key under 3 characters
    writeFile(as + "plain-file", "x");

    fx.fakeTool("pkgutil", "[ \"$1\" = --file-info ] || exit 2\ncase \"$2\" in\n"
                           "*/Packaged) echo \"volume: /\"; echo \"pkgid: com.packco.suite\";;\n"
                           "*/AppleBits|*/GhostApp) echo \"pkgid: com.apple.pkg.Core\";;\n"
                           "*/Two\\ Makers) echo \"pkgid: com.known.pkg\";;\n"
                           "*) exit 1;;\nesac");
    RemovedSoftware removed;
    // A single removed-software entry named "Ghost App", with the keys ghost and ghostapp, is
    // enough to match both the Ghost and GhostApp folders.
    removed.ghosts = {{"Ghost App", {"ghost"}, "ghostapp"}};
    // The folder signed by "Installed Vendor Inc" reduces to the installed key installedvendor and
    // is left out. Two Makers is left out because its bundles name two different signers.
    auto reports = systemWideRemnants({"installedvendor"}, removed);
    // Sorting makes the comparison independent of the order in which folders were scanned.
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{
                           {as + "Ghost", "Ghost App"},
                           {as + "Packaged", "packco"},
                           {as + "Signed Co", "Widget Works Ltd"},
                       }));
    // There is no owner even though the stub gives Two Makers a package, because its two bundles
    // are signed by different companies.
    EXPECT_EQ(inferFolderOwner(as + "Two Makers"), std::nullopt);
    EXPECT_TRUE(isApplePackagedPath(as + "AppleBits"));

    // Without pkgutil only signatures name owners, and nothing counts as Apple's package.
    ToolTable::set("pkgutil", "");
    // Packaged loses its owner. GhostApp no longer counts as Apple's, so it is reported as "Ghost
    // App" beside Ghost, giving three reports with Signed Co.
    reports = systemWideRemnants({"installedvendor"}, removed);
    EXPECT_EQ(reports.size(), 3u);
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](auto& r) { return r.second == "Ghost App"; }), 2);
}
