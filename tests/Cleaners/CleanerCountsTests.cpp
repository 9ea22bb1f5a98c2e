// The sidebar's cleaner numbers over a macOS-like home with Linux folders beside it.
#include <gtest/gtest.h>

#include "Velmora/Cleaners/CleanerCounts.h"
#include "tests/Inventory/MacFixture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

struct File {
    const char* path; // below the home folder; a trailing slash makes an empty folder
    const char* content = "x";
};

struct Case {
    const char* name;
    std::vector<File> files;
    CleanerCounts expected;
};

} // namespace

TEST(CleanerCounts, CountsWhatEachCleanerScreenWouldList) {
    const Case cases[] = {
        {"nothing", {}, {}},
        // Safari needs full disk access and is never counted.
        {"only Safari", {{"Library/Safari/History.db"}}, {}},
        {"browsers of both systems",
         {{"Library/Application Support/Google/Chrome/"},
          {"Library/Application Support/Firefox/Profiles/"},
          {".config/chromium/"},
          {".var/app/org.mozilla.firefox/.mozilla/firefox/"},
          {"Library/Safari/"}},
         {.browsers = 4}},
        // An application counts once however many of its caches exist; empty folders count.
        {"chat caches",
         {{"Library/Application Support/discord/Cache/a"},
          {"Library/Application Support/discord/GPUCache/"},
          {"Library/Application Support/Slack/Code Cache/"},
          {".config/Signal/Cache/x"},
          {".config/WhatsApp/"}},
         {.chats = 3}},
        {"extensions of two profiles",
         {{"Library/Application Support/Google/Chrome/Default/Extensions/aaa/1.0_0/manifest.json",
           R"({"name":"One","version":"1.0"})"},
          {"Library/Application Support/Google/Chrome/Profile 1/Extensions/bbb/2.0_0/manifest.json",
           R"({"name":"Two","version":"2.0"})"},
          {"Library/Application Support/Firefox/Profiles/p1/extensions/tool@example.org.xpi"}},
         {.webExtensions = 3, .browsers = 2}},
    };
    for (const auto& c : cases) {
        MacFixture fx;
        for (const auto& f : c.files) {
            const std::string path = fx.home() + "/" + f.path;
            if (path.back() == '/')
                makeDirs(path);
            else
                writeFile(path, f.content);
        }
        auto got = countCleanerItems(fx.library());
        EXPECT_EQ(got.webExtensions, c.expected.webExtensions) << c.name;
        EXPECT_EQ(got.browsers, c.expected.browsers) << c.name;
        EXPECT_EQ(got.chats, c.expected.chats) << c.name;
    }
}
