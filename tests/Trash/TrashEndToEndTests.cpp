// The Trasher and Empty Trash through HelperManager and the real helper process, started on
// demand by the real launcher on temporary sockets; the app side runs as an unprivileged uid that
// no other test uses (Empty Trash reaches every volume's Trash of the caller).
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <QCoro/QCoroTimer>

#include "Velmora/Services/HelperManager.h"
#include "Velmora/Trash/Trasher.h"
#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "tests/Trash/LaunchedHelper.h"
#include "tests/Trash/TrashFixtures.h"
#include "tests/Trash/TrashTestSupport.h"

using namespace velmora;
using namespace velmora::test;
using ::testing::StartsWith;

namespace {

// The uid the child process runs as; Trash folder names (.Trash-<uid>), the owner checks and the
// makeOwnedDirs calls below all compare against it.
constexpr uid_t kUser = 4343;

// The app side, run by TrashEndToEnd below as kUser.
TEST(TrashEndToEndChild, Run) {
    // A null request means the test was started directly rather than through runAsUser, so it
    // skips instead of failing.
    auto in = LaunchedHelper::childSetup("VELMORA_TRASH_E2E");
    if (in.is_null()) GTEST_SKIP() << "run by the end-to-end tests";
    auto managerPointer = LaunchedHelper::childManager(in);
    HelperManager& manager = *managerPointer;
    ASSERT_TRUE(manager.isHelperReady()) << manager.state().text();

    json::Json out;
    if (in["action"] == "trash") {
        std::vector<ScanItem> items;
        // Each path becomes its own ScanItem with a fresh Uuid, so the Trasher reports each one
        // separately in the moved list or the failed map.
        for (auto& p : in["paths"])
            items.push_back(ScanItem{Uuid::create(), p.get<std::string>(), 1, RiskLevel::safe, ""});
        // run() drives the coroutine to completion; resultJson yields the "moved" array and
        // "failed" object the parent checks.
        out = resultJson(run(trashItems(items, &manager)));
    } else {
        auto r = run(manager.emptyTrash(900));
        out = {{"success", r.success}, {"message", r.message}};
    }
    // The helper is shut down before the output file appears, so the parent reads results only
    // after the child's helper session has ended.
    run(manager.shutdownHelper(6));
    ASSERT_TRUE(fileops::writeFileAtomically(in["output"].get<std::string>(), json::encode(out)));
}

class TrashEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ready()); }
    json::Json runAsUser(json::Json in) {
        // The child test's name and the variable it reads are passed along; the JSON returned is
        // what that child wrote to its output file.
        return world.runAsUser("TrashEndToEndChild.Run", "VELMORA_TRASH_E2E", std::move(in));
    }

    LaunchedHelper world{kUser};
    // These are references into world, so they must stay declared after it, because members are
    // initialized in declaration order.
    TempDir& dir = world.dir;
    std::string &home = world.home, &systemRoot = world.systemRoot;
};

TEST_F(TrashEndToEnd, ARealHelperThatRefusesLeavesTheItemWithItsSentence) {
    std::string rootOwned = dir / "rootdir/owned-by-root";
    writeFile(rootOwned, "r");
    // The file sits outside both the user's home and the system root, so the helper's path rule
    // refuses it, and the failure text joins that refusal with the system error.
    auto out = runAsUser({{"action", "trash"}, {"paths", {rootOwned}}});
    EXPECT_EQ(out["moved"], json::Json::array());
    EXPECT_EQ(out["failed"][rootOwned],
              "Root owns this and Velmora's helper wouldn't remove it — it's outside what the helper will ever touch. "
              "“owned-by-root” couldn’t be moved to the Trash: Permission denied.");
    EXPECT_TRUE(existsNoFollow(rootOwned));
}

TEST_F(TrashEndToEnd, TheHelperMovesRootOwnedItemsTheUserCouldNot) {
    std::string inLibrary = home + "/Library/Caches/com.example/cache.db";
    std::string plist = systemRoot + "/Library/LaunchDaemons/com.example.helper.plist";
    writeFile(inLibrary, "db");
    writeFile(plist, "plist");
    // parentPath turns .../com.example/cache.db into the com.example folder, so a whole folder is
    // trashed and keeps its contents under files/.
    std::string item = places::parentPath(inLibrary);
    auto out = runAsUser({{"action", "trash"}, {"paths", {item, plist}}});
    EXPECT_EQ(out["failed"], json::Json::object());
    EXPECT_EQ(out["moved"], json::Json::array({item, plist}));
    EXPECT_FALSE(existsNoFollow(item));
    EXPECT_FALSE(existsNoFollow(plist));
    // In the user's Trash, with .trashinfo files of the user's that name where they came from.
    std::string trash = home + "/.local/share/Trash";
    EXPECT_EQ(fileops::readFile(trash + "/files/com.example/cache.db"), "db");
    EXPECT_EQ(fileops::readFile(trash + "/files/com.example.helper.plist"), "plist");
    struct stat st {};
    ASSERT_EQ(stat((trash + "/info/com.example.helper.plist.trashinfo").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
}

TEST_F(TrashEndToEnd, EmptyTrashThroughTheRealHelper) {
    TmpfsVolume usb(dir / "vols/USB");
    ASSERT_TRUE(usb.mounted());
    std::string trash = usb.path() + "/.Trash-" + std::to_string(kUser);
    makeOwnedDirs(trash, kUser, 0700);
    makeOwnedDirs(trash + "/files", kUser, 0700);
    // Items are counted as top-level entries of files/: folder, locked and planted here, plus
    // root-owned in the home Trash, make 4. Their sizes of 3000 + 2000 + 4000 bytes give the 9 KB.
    writeFileOfSize(trash + "/files/folder/inner", 3000);
    writeFileOfSize(trash + "/files/locked", 2000); // the user's own: its flag is cleared on the way
    chownTo(trash + "/files/locked", kUser);
    setImmutable(trash + "/files/locked", true);
    writeFile(dir / "outside/keep", "keep");
    ::symlink((dir / "outside/keep").c_str(), (trash + "/files/planted").c_str());

    std::string homeTrash = home + "/.local/share/Trash";
    // makeOwnedDirs sets mode and owner only on the last folder, so each level of the home Trash
    // is made separately to end up owned by kUser.
    for (auto sub : {"/.local", "/.local/share", "/.local/share/Trash", "/.local/share/Trash/files"})
        makeOwnedDirs(home + sub, kUser, 0700);
    // Root owns this file, yet it still goes, because emptying unlinks the name inside kUser's own
    // folder.
    writeFileOfSize(homeTrash + "/files/root-owned", 4000);

    auto out = runAsUser({{"action", "empty"}});
    EXPECT_EQ(out["success"], true);
    EXPECT_EQ(out["message"], "Trash emptied — 4 items across 2 volumes, 9 KB freed.");
    EXPECT_FALSE(existsNoFollow(homeTrash + "/files/root-owned"));
    EXPECT_FALSE(existsNoFollow(trash + "/files/locked"));
    EXPECT_FALSE(existsNoFollow(trash + "/files/planted"));
    EXPECT_EQ(fileops::readFile(dir / "outside/keep"), "keep");
}

} // namespace
