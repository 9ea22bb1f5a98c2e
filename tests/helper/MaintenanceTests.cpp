// The helper's maintenance jobs, run by the real helper for a client that watches the steps.
#include <mutex>

#include <gtest/gtest.h>

#include "tests/helper/HelperProcess.h"
#include "tests/helper/PageCache.h"
#include "platform/FileOps.h"
#include "platform/Format.h"
#include "platform/ToolTable.h"
#include "us_orlent_Velmora_helper/MaintenanceOps.h"

using namespace velmora;
using namespace velmora::test;
using ipc::Json;

namespace {

// One run's outcome: the helper's reply and the step titles it reported along the way, in order.
struct Run {
    Json reply;
    std::vector<std::string> steps;
};

Run perform(HelperProcess& helper, const std::string& task) {
    auto c = helper.connect();
    // Held through shared pointers, so the handler's copies stay valid on whatever thread calls
    // it; the mutex orders its writes against the copy taken below.
    auto steps = std::make_shared<std::vector<std::string>>();
    auto lock = std::make_shared<std::mutex>();
    c->setOneWayHandler([steps, lock](const std::string& op, const Json& args) {
        std::lock_guard g(*lock);
        // Only progress messages count; their first argument is the step title.
        if (op == "taskDidProgress:done:total:") steps->push_back(args[0].get<std::string>());
    });
    auto r = c->callSync("performMaintenance:reply:", Json::array({task}), std::chrono::seconds(90));
    c->invalidate();
    std::lock_guard g(*lock);
    // A missing reply becomes a null Json, which the tests' is_array checks reject.
    return {r.reply.value_or(Json()), *steps};
}

} // namespace

TEST(Maintenance, PurgeMemoryReleasesCachedFilePagesAndMeasuresThem) {
    // Put 64 MiB of our own file into the page cache first.
    TempDir dir{"velmora-purge"};
    std::string file = dir.path() + "/cached";
    writeFileOfSize(file, 64u << 20);
    // Reading the file pulls its pages into the cache, so the purge has pages of ours to drop and
    // residentFraction can show them gone.
    ASSERT_TRUE(readIntoCache(file));

    HelperProcess helper;
    auto run = perform(helper, "purgeMemory");
    ASSERT_TRUE(run.reply.is_array()) << run.reply.dump();
    EXPECT_EQ(run.reply[0], true) << run.reply.dump();
    // Our file's pages are gone from the cache; the machine-wide figure moves with everything else
    // running, so the reply is checked for agreeing with itself.
    EXPECT_LT(residentFraction(file), 0.1);
    // The reply has the layout [ok, message, bytes freed].
    int64_t freed = run.reply[2].get<int64_t>();
    std::string text = run.reply[1];
    // The first line of the message depends on whether anything was freed; only the opening is
    // compared because the remaining figure keeps moving.
    if (freed > 0)
        EXPECT_EQ(text.rfind("Freed " + format::bytes(freed) + " of cached files.\n\nCached Files: ", 0), 0u) << text;
    else
        EXPECT_EQ(text.rfind("Freed 0 bytes.\n\nCached files were already at ", 0), 0u) << text;
    EXPECT_EQ(run.steps, (std::vector<std::string>{"Releasing cached file pages", "Reading the new figure"}));
}

TEST(Maintenance, TasksWithoutAFacilityHereSaySo) {
    HelperProcess helper;
    // Task names are matched exactly, so "PurgeMemory" is unknown and runs no steps at all.
    auto unknown = perform(helper, "PurgeMemory");
    EXPECT_EQ(unknown.reply, Json::array({false, "Unknown maintenance task.", 0}));
    EXPECT_TRUE(unknown.steps.empty());

    auto search = perform(helper, "rebuildSpotlight");
    EXPECT_EQ(search.reply, Json::array({false, "This system has no search index that Velmora can rebuild.", 0}));

    auto snapshots = perform(helper, "thinSnapshots");
    ASSERT_TRUE(snapshots.reply.is_array());
    EXPECT_EQ(snapshots.reply[0], true);
    std::string text = snapshots.reply[1];
    EXPECT_NE(text.find("• Local snapshots: none to delete\n• App caches: purge unavailable on this macOS"),
              std::string::npos)
        << text;
    EXPECT_EQ(snapshots.steps.front(), "Reading what macOS calls purgeable");

    auto dns = perform(helper, "flushDNS");
    ASSERT_TRUE(dns.reply.is_array());
    // The outcome of flushDNS depends on resolvectl being present here; only its absence has a
    // fixed answer.
    if (!ToolTable::path("resolvectl")) {
        EXPECT_EQ(dns.reply[0], false);
        EXPECT_EQ(dns.reply[2], 0);
    }
}

TEST(Maintenance, CachedFileFigureComesFromTheFilePages) {
    // Active(file) plus Inactive(file) is 10 + 5 = 15 kB, times 1024 gives 15360 bytes; without
    // those two lines the figure is 0.
    EXPECT_EQ(helper::cachedFileBytesFrom("MemTotal: 100 kB\nActive(file):     10 kB\nInactive(file):   5 kB\n"),
              15 * 1024);
    EXPECT_EQ(helper::cachedFileBytesFrom("MemTotal: 100 kB\n"), 0);
}

TEST(SystemServices, VitalServicesAreNeverSwitched) {
    HelperProcess helper;
    // Each of these labels is refused with the keeps-this-system-running message instead of being
    // passed to a tool.
    for (std::string label : {"ssh", "dbus-broker", "systemd-logind", "getty-tty1", "gdm3", "NetworkManager",
                              "systemd-journald", "systemd-udevd", "us.orlent.Velmora.mount-agent"}) {
        auto r = helper.call("setLaunchdEnabled:enabled:reply:", Json::array({label, false}));
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(*r.reply, Json::array({false, label + " keeps this system running, and isn’t switched off here."}))
            << label;
    }
    // Anything else reaches launchctl, which this system lacks.
    auto other = helper.call("setLaunchdEnabled:enabled:reply:", Json::array({"com.example.backupd", false}));
    // An ordinary label gets past the guard and is refused where the tool is run.
    ASSERT_TRUE(other.ok());
    EXPECT_EQ((*other.reply)[0], false);
    EXPECT_EQ((*other.reply)[1], "launchd refused to disable com.example.backupd.");
}
