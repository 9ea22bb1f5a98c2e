// The dashboard's Empty Trash through HelperManager and the real helper, started on demand by the
// real launcher on temporary sockets; the app side runs as an unprivileged uid of its own.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <csignal>
#include <QCoro/QCoroTimer>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Scan/DashboardModel.h"
#include "Velmora/Services/HelperManager.h"
#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "tests/Trash/LaunchedHelper.h"
#include "tests/Trash/TrashFixtures.h"
#include "tests/Trash/TrashTestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The same number also serves as the group id when the test chowns the trash items.
constexpr uid_t kUser = 4351;

// The app side, run by DashboardEmptyTrash below as kUser.
TEST(DashboardEmptyTrashChild, Run) {
    // The null result when VELMORA_EMPTY_TRASH is absent makes a direct run skip; the test only
    // runs when runAsUser starts it as kUser.
    auto in = LaunchedHelper::childSetup("VELMORA_EMPTY_TRASH");
    if (in.is_null()) GTEST_SKIP() << "run by the Empty Trash tests";
    auto managerPointer = LaunchedHelper::childManager(in);
    HelperManager& manager = *managerPointer;
    ASSERT_TRUE(manager.isHelperReady()) << manager.state().text();
    AuditLog log;
    DashboardModel model;
    run(model.runEmptyTrash(manager, log));
    // The recount after the run.
    for (int i = 0; i < 500 && (!model.trashKnown() || model.trashItems() != 0); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The child runs in another process as kUser, so its results reach the parent test as a JSON
    // file at the path given in its input.
    json::Json out;
    out["success"] = model.trashResultSuccess();
    out["message"] = model.trashResultMessage().toStdString();
    out["emptying"] = model.emptying();
    out["startCount"] = model.emptyStartCountValue().toInt();
    out["trashItems"] = model.trashItems();
    out["entries"] = json::Json::array();
    for (auto& e : log.entries())
        out["entries"].push_back({{"path", e.path}, {"feature", e.feature}, {"outcome", e.outcome}, {"size", e.size}});
    out["lifetime"] = log.lifetimeCleaned();
    // The helper is shut down before the output is written, so the parent reads results only after
    // the helper has been asked to stop.
    run(manager.shutdownHelper(6));
    ASSERT_TRUE(fileops::writeFileAtomically(in["output"].get<std::string>(), json::encode(out)));
}

class DashboardEmptyTrash : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ready()); }
    // Runs the test DashboardEmptyTrashChild.Run above as kUser with VELMORA_EMPTY_TRASH set, and
    // returns the JSON that test wrote.
    json::Json runAsUser() { return world.runAsUser("DashboardEmptyTrashChild.Run", "VELMORA_EMPTY_TRASH", {}); }

    LaunchedHelper world{kUser};
    std::string& home = world.home;
};

} // namespace

TEST_F(DashboardEmptyTrash, TheHelperEmptiesTheTrashAndTheRunIsLoggedOnce) {
    std::string trash = home + "/.local/share/Trash";
    // Each level of the Trash path is made owned by kUser with mode 0700, so the unprivileged app
    // side can list and remove the items.
    for (auto sub :
         {"/.local", "/.local/share", "/.local/share/Trash", "/.local/share/Trash/files", "/.local/share/Trash/info"})
        makeOwnedDirs(home + sub, kUser, 0700);
    for (int i = 0; i < 3; ++i) {
        std::string item = trash + "/files/item" + std::to_string(i);
        writeFileOfSize(item, 5000);
        chownTo(item, kUser, gid_t(kUser));
    }
    auto out = runAsUser();
    EXPECT_EQ(out["success"], true) << out["message"];
    EXPECT_FALSE(out["emptying"].get<bool>());
    // startCount is the item count when the run began, which is the three 5000-byte files made
    // above.
    EXPECT_EQ(out["startCount"], 3);
    EXPECT_EQ(out["trashItems"], 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(existsNoFollow(trash + "/files/item" + std::to_string(i)));
    ASSERT_EQ(out["entries"].size(), 1u);
    EXPECT_EQ(out["entries"][0]["path"], "Empty Trash");
    EXPECT_EQ(out["entries"][0]["feature"], "Empty Trash");
    EXPECT_EQ(out["entries"][0]["outcome"], "Ran");
    // A size of 0 and a lifetime of 0 mean the run is logged once without adding bytes to the
    // lifetime total.
    EXPECT_EQ(out["entries"][0]["size"], 0);
    EXPECT_EQ(out["lifetime"], 0);
}
