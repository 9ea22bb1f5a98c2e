/*
 * Tests the stranded-folder record against a MacFixture sandbox. strandedFolderRoot maps a program
 * path to the top folder under a system or user Application Support, or under the HAL plug-ins
 * folder, and gives nullopt elsewhere. recordStrandedFolder stores each root once, with its owner
 * and the shared Clock's time, as a compact JSON array at strandedFoldersFilePath.
 * loadStrandedFolders drops folders that no longer exist and rewrites the file, and unreadable
 * files are set aside under a new name. scanStrandedFolders turns the record into path-sorted,
 * risk-rated items, leaving out folders that are claimed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Velmora/Inventory/StrandedFolders.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

TEST(StrandedFolders, RootOfAProgramPath) {
    MacFixture fx;
    std::string as = fx.sys("/Library/Application Support");
    struct Case {
        std::string path;
        std::optional<std::string> root;
    } cases[] = {
        {as + "/Vendor/bin/tool", as + "/Vendor"},
        {as + "/Vendor/tool", as + "/Vendor"},
        {as + "/tool", std::nullopt},
        {as + "/Vendor/../Other/x", as + "/Other"},
        {fx.sys("/Library/Audio/Plug-Ins/HAL/x.driver"), fx.sys("/Library/Audio/Plug-Ins/HAL")},
        {fx.lib("Application Support/Maker/x"), fx.lib("Application Support/Maker")},
        {fx.sys("/Applications/Tool.app/Contents/MacOS/tool"), std::nullopt},
        {fx.sys("/usr/local/bin/tool"), std::nullopt},
        {fx.lib("LaunchAgents/com.x.plist"), std::nullopt},
        {fx.sys("/Library/Application SupportX/V/x"), std::nullopt},
    };
    // The cases show that ".." is resolved before the root is chosen (Vendor/../Other gives
    // Other). A file directly in Application Support has no root. "Application SupportX" does not
    // count as being inside Application Support. App bundles, /usr/local/bin and LaunchAgents give
    // nullopt.
    for (auto& c : cases) EXPECT_EQ(strandedFolderRoot(c.path), c.root) << c.path;
}

TEST(StrandedFolders, RecordsOnceAndPrunesGoneFolders) {
    MacFixture fx;
    // The shared_ptr passed to setShared owns the clock. The raw pointer is kept only to call
    // advance(), and stays valid until setShared(nullptr) at the end releases it.
    ManualClock* clock = new ManualClock(Date{1000.5});
    Clock::setShared(std::shared_ptr<Clock>(clock));
    std::string vendor = fx.sys("/Library/Application Support/Vendor");
    std::string maker = fx.lib("Application Support/Maker");
    makeDirs(vendor + "/bin");
    makeDirs(maker);

    // A missing path, and a root folder that does not exist on disk, are both ignored, so no
    // record file is created yet.
    recordStrandedFolder(std::nullopt, "X");
    recordStrandedFolder(fx.sys("/Library/Application Support/Missing/bin/tool"), "X");
    EXPECT_FALSE(fileops::exists(strandedFoldersFilePath()));

    recordStrandedFolder(vendor + "/bin/tool", "Vendor Tool");
    auto text = *fileops::readFile(strandedFoldersFilePath());
    auto j = json::parse(text);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["path"], vendor);
    EXPECT_EQ(j[0]["owner"], "Vendor Tool");
    EXPECT_TRUE(j[0]["noticed"].is_number());
    // The noticed time is the ManualClock's 1000.5 seconds, stored as a plain JSON number.
    EXPECT_EQ(j[0]["noticed"].get<double>(), 1000.5);
    EXPECT_EQ(text.find('\n'), std::string::npos); // compact

    clock->advance(std::chrono::seconds(60));
    // Vendor is already recorded, so this second path under the same root is ignored and keeps
    // "Vendor Tool" at 1000.5. Maker is new and gets the advanced time, 1000.5 + 60 = 1060.5. The
    // list keeps the order of recording.
    recordStrandedFolder(vendor + "/other", "Someone Else");
    recordStrandedFolder(maker + "/x", "Maker");
    auto list = loadStrandedFolders();
    EXPECT_EQ(list,
              (std::vector<StrandedFolder>{{vendor, "Vendor Tool", Date{1000.5}}, {maker, "Maker", Date{1060.5}}}));

    // Removing Maker's folder makes the next load drop its entry and write the shorter list back,
    // as the file size check shows.
    std::filesystem::remove_all(maker);
    EXPECT_EQ(loadStrandedFolders(), (std::vector<StrandedFolder>{{vendor, "Vendor Tool", Date{1000.5}}}));
    EXPECT_EQ(json::parse(*fileops::readFile(strandedFoldersFilePath())).size(), 1u);
    Clock::setShared(nullptr);
}

TEST(StrandedFolders, CorruptFileIsSetAsideAndReplaced) {
    MacFixture fx;
    std::string vendor = fx.sys("/Library/Application Support/Vendor");
    makeDirs(vendor);
    // The bad inputs are: text that is not JSON, an entry without "noticed", an object instead of
    // an array, a "noticed" value of 1e300, and a million nested brackets. Each must load as
    // empty, be replaced by the next record, and leave exactly one aside copy.
    for (std::string bad :
         std::initializer_list<std::string>{"not json", "[{\"path\":\"/x\",\"owner\":\"o\"}]", "{\"path\":1}",
                                            "[{\"path\":\"/x\",\"owner\":\"o\",\"noticed\":1e300}]",
                                            std::string(1'000'000, '[') + std::string(1'000'000, ']')}) {
        writeFile(strandedFoldersFilePath(), bad);
        EXPECT_TRUE(loadStrandedFolders().empty());
        recordStrandedFolder(vendor + "/tool", "Vendor");
        EXPECT_EQ(loadStrandedFolders().size(), 1u);
        // The unreadable text was kept aside, not lost.
        int asides = 0;
        // Each aside copy is deleted once it is counted, so every round of the loop expects
        // exactly one new copy.
        for (auto& e : std::filesystem::directory_iterator(places::applicationSupportDirectory()))
            if (e.path().filename().string().starts_with("stranded-folders.json.unreadable-")) {
                ++asides;
                std::filesystem::remove(e.path());
            }
        EXPECT_EQ(asides, 1) << bad.substr(0, 80);
    }
}

TEST(StrandedFolders, ScanOffersUnclaimedFoldersSortedByPath) {
    MacFixture fx;
    std::string as = fx.sys("/Library/Application Support/");
    // Recorded folders: two system-wide, one in the user's Library, one claimed by an installed
    // app's name, one with a short name; and an older copy.
    for (auto* f : {"Zeta Vendor", "Editor", "AB", "Acme"}) makeDirs(as + f);
    makeDirs(fx.lib("Application Support/Maker"));
    makeDirs(as + "Acme/Tool1");
    makeDirs(as + "Acme/Tool2");
    for (auto* f : {"Zeta Vendor", "Editor", "AB"}) recordStrandedFolder(as + f + "/bin", std::string(f) + " Owner");
    recordStrandedFolder(fx.lib("Application Support/Maker/x"), "Maker Owner");
    recordStrandedFolder(as + "Acme/Tool1/x", "Acme Owner");
    // The expected rows show the rules. Editor is dropped as claimed by the name "editor", and AB
    // for its short name. Acme/Tool1 appears as an older version beside the Acme/Tool2 folder
    // matched by com.acme.tool2. System-wide folders are sensitive and carry a "System-wide — "
    // prefix. The user's Maker folder is only caution.
    auto items = scanStrandedFolders({"com.acme.tool2"}, {"editor"}, {}, RemovedSoftware{});
    std::vector<std::tuple<std::string, RiskLevel, std::string>> rows;
    for (auto& i : items) rows.emplace_back(i.path, i.risk, i.detail);
    EXPECT_EQ(rows,
              (std::vector<std::tuple<std::string, RiskLevel, std::string>>{
                  {as + "Acme", RiskLevel::sensitive, "System-wide — Acme Owner"},
                  {as + "Acme/Tool1", RiskLevel::sensitive, "System-wide — older version — Tool2 is the one installed"},
                  {as + "Zeta Vendor", RiskLevel::sensitive, "System-wide — Zeta Vendor Owner"},
                  {fx.lib("Application Support/Maker"), RiskLevel::caution, "Maker Owner"},
              }));
}
