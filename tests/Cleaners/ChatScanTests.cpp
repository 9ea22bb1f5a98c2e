// The chat table and the cache and Messages scans over a macOS-like home and Linux folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "Velmora/Cleaners/ChatApps.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

std::vector<std::string> titles(const std::vector<ScanGroup>& groups) {
    std::vector<std::string> out;
    for (auto& g : groups) out.push_back(g.title);
    return out;
}

// Access and modification times are both set to whole seconds; an ASSERT failure here returns only
// from this helper.
void setModified(const std::string& path, double unixSeconds) {
    struct timeval times[2] = {{time_t(unixSeconds), 0}, {time_t(unixSeconds), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

} // namespace

// The six names come in table order, with the last one joined by "and".
TEST(ChatScan, TheSentenceNamesTheSixApplications) {
    EXPECT_EQ(chatAppNamesSentence(), "Discord, Slack, Telegram, WhatsApp, Signal and Microsoft Teams");
}

// Groups follow the table, and a title can repeat: Discord appears once for its macOS folders and
// once for its Flatpak config. The empty Slack cache gives no group, and Messages is left out when
// its flag is false.
TEST(ChatScan, CachesPerApplicationInTableOrderWithoutEmptyFolders) {
    MacFixture fx;
    EXPECT_TRUE(scanChatCaches(fx.library(), false, std::nullopt).empty());
    writeFileOfSize(fx.lib("Application Support/discord/Cache/a"), 3000);
    writeFileOfSize(fx.lib("Application Support/discord/GPUCache/a"), 9000);
    makeDirs(fx.lib("Application Support/Slack/Cache")); // exists but holds nothing
    writeFileOfSize(fx.lib("Group Containers/UBF8T346G9.com.microsoft.teams/Library/Caches/x"), 2000);
    writeFileOfSize(fx.lib("Application Support/Microsoft/Teams/Code Cache/x"), 2000);
    writeFileOfSize(fx.home() + "/.config/Signal/Cache/x", 5000);
    writeFileOfSize(fx.home() + "/.var/app/com.discordapp.Discord/config/discord/Code Cache/x", 5000);
    writeFileOfSize(fx.lib("Messages/Attachments/aa/01/photo.jpg"), 5000); // Messages not included

    auto groups = scanChatCaches(fx.library(), false, std::nullopt);
    EXPECT_EQ(titles(groups), (std::vector<std::string>{"Discord", "Microsoft Teams", "Discord", "Signal"}));
    ASSERT_EQ(groups.size(), 4u);
    // Within a group items are listed largest first: GPUCache at 9000 bytes before Cache at 3000.
    EXPECT_EQ(rowsBelow(fx.library(), groups[0].items),
              (std::vector<ItemRow>{{"Application Support/discord/GPUCache", RiskLevel::safe, "Cache"},
                                    {"Application Support/discord/Cache", RiskLevel::safe, "Cache"}}));
    EXPECT_EQ(groups[0].systemImage, "bubble.left.and.bubble.right");
    // Teams has two items, its group container's caches and its Application Support code cache.
    EXPECT_EQ(groups[1].items.size(), 2u);
    EXPECT_EQ(rowsBelow(fx.home(), groups[3].items),
              (std::vector<ItemRow>{{".config/Signal/Cache", RiskLevel::safe, "Cache"}}));
}

// Attachments are listed one item per folder, so two photos in aa/01 give one row. A folder counts
// as older only when its time is strictly before the cutoff.
TEST(ChatScan, MessagesAttachmentsByFolderWithTheCutoff) {
    MacFixture fx;
    const std::string att = fx.lib("Messages/Attachments/");
    const double cutoff = 1'700'000'000;
    writeFileOfSize(att + "aa/01/photo.jpg", 5000);
    writeFileOfSize(att + "aa/01/photo-2.jpg", 5000); // one item for the folder
    writeFileOfSize(att + "bb/02/video.mov", 20000);
    writeFileOfSize(fx.lib("Caches/com.apple.Messages/c"), 1000);
    setModified(att + "aa/01", cutoff - 1);
    setModified(att + "bb/02", cutoff); // exactly at the cutoff: kept out

    // With no cutoff all three items appear, and the 20000-byte bb/02 folder comes first.
    auto all = scanChatCaches(fx.library(), true, std::nullopt);
    ASSERT_EQ(titles(all), (std::vector<std::string>{"Messages"}));
    EXPECT_EQ(all[0].systemImage, "message");
    auto rows = rowsBelow(fx.library(), all[0].items);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::get<0>(rows[0]), "Messages/Attachments/bb/02");
    EXPECT_TRUE(std::get<2>(rows[0]).starts_with("Attachment \u2022 ")) << std::get<2>(rows[0]);

    // The cutoff filters only the attachment folders; the Messages cache is listed either way.
    auto older = scanMessagesAttachments(fx.library(), Date::fromUnix(cutoff));
    ASSERT_EQ(older.size(), 1u);
    std::vector<std::string> paths;
    for (auto& r : rowsBelow(fx.library(), older[0].items)) paths.push_back(std::get<0>(r));
    EXPECT_EQ(paths, (std::vector<std::string>{"Messages/Attachments/aa/01", "Caches/com.apple.Messages"}));
}

TEST(ChatScan, MessagesCachesAloneAndNoGroupWhenNothingIsThere) {
    MacFixture fx;
    // An empty library gives no group, while a MobileSMS cache on its own is enough to form one.
    EXPECT_TRUE(scanMessagesAttachments(fx.library(), std::nullopt).empty());
    writeFileOfSize(fx.lib("Caches/com.apple.MobileSMS/c"), 1000);
    auto groups = scanMessagesAttachments(fx.library(), std::nullopt);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(rowsBelow(fx.library(), groups[0].items),
              (std::vector<ItemRow>{{"Caches/com.apple.MobileSMS", RiskLevel::safe, "Cache"}}));
}
