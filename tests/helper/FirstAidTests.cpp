// First Aid through the real helper on an ext4 in a loop device: a clean check, a corruption made
// with debugfs found and repaired, and the refusals.
#include <mutex>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "tests/helper/HelperProcess.h"
#include "tests/helper/LoopDevice.h"

using namespace velmora;
using namespace velmora::test;
using ipc::Json;

namespace {

struct AidRun {
    Json reply;
    std::vector<std::string> steps;
    bool ok() const { return reply.is_array() && reply[0] == true; }
    std::string message() const { return reply.is_array() ? reply[1].get<std::string>() : reply.dump(); }
};

AidRun firstAid(HelperProcess& helper, const std::string& device, bool repair) {
    auto steps = std::make_shared<std::vector<std::string>>();
    auto lock = std::make_shared<std::mutex>();
    auto c = helper.connect([=](const std::string& op, const Json& a) {
        std::lock_guard g(*lock);
        if (op == "taskDidProgress:done:total:" && a[1] == 0 && a[2] == 0) steps->push_back(a[0].get<std::string>());
    });
    auto r = c->callSync("firstAid:repair:reply:", Json::array({device, repair}), std::chrono::minutes(2));
    c->invalidate();
    std::lock_guard g(*lock);
    return {r.reply.value_or(Json(r.error)), *steps};
}

} // namespace

TEST(FirstAid, VerifiesACleanExt4FindsADebugfsCorruptionAndRepairsIt) {
    TempDir dir{"velmora-firstaid"};
    std::string image = dir / "volume.img";
    makeDirs(dir / "content/folder");
    for (int i = 0; i < 4; ++i) writeFile(dir / ("content/folder/f" + std::to_string(i)), std::string(5000, 'a' + i));
    ASSERT_TRUE(makeSparseFile(image, 32 << 20));
    ASSERT_TRUE(runTool("/usr/sbin/mkfs.ext4", {"-q", "-F", "-d", dir / "content", image}));
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    HelperProcess helper;

    auto clean = firstAid(helper, loop.name(), false);
    EXPECT_TRUE(clean.ok()) << clean.message();
    EXPECT_FALSE(clean.steps.empty());
    // Every step is one trimmed line of the checker's report.
    for (auto& s : clean.steps) {
        EXPECT_EQ(s.find('\n'), std::string::npos);
        EXPECT_NE(clean.message().find(s), std::string::npos) << s;
    }

    // A wrong link count on a file.
    ASSERT_TRUE(runTool("/usr/sbin/debugfs", {"-w", "-R", "sif /folder/f1 links_count 7", loop.path()}));
    auto found = firstAid(helper, loop.name(), false);
    EXPECT_FALSE(found.ok()) << found.message();
    EXPECT_NE(found.message().find("count"), std::string::npos) << found.message();
    // Verifying changed nothing.
    EXPECT_FALSE(firstAid(helper, loop.name(), false).ok());

    auto repaired = firstAid(helper, loop.name(), true);
    EXPECT_TRUE(repaired.ok()) << repaired.message();
    auto after = firstAid(helper, loop.name(), false);
    EXPECT_TRUE(after.ok()) << after.message();
}

TEST(FirstAid, RefusesToRepairAMountedVolumeAndUnknownNames) {
    TempDir dir{"velmora-firstaid"};
    std::string image = dir / "volume.img", mountPoint = dir / "mnt";
    makeDirs(mountPoint);
    ASSERT_TRUE(makeSparseFile(image, 32 << 20));
    ASSERT_TRUE(runTool("/usr/sbin/mkfs.ext4", {"-q", "-F", image}));
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(mount(loop.path().c_str(), mountPoint.c_str(), "ext4", 0, nullptr), 0);
    HelperProcess helper;

    auto repair = firstAid(helper, loop.name(), true);
    EXPECT_EQ(repair.reply,
              Json::array({false, "/dev/" + loop.name() + " is mounted at " + mountPoint +
                                      ". Unmount it first — First Aid never repairs a mounted file system."}));
    EXPECT_TRUE(repair.steps.empty());
    // Verifying a mounted volume runs the checker.
    auto verify = firstAid(helper, loop.name(), false);
    EXPECT_FALSE(verify.steps.empty()) << verify.message();
    umount2(mountPoint.c_str(), MNT_DETACH);

    for (std::string name : {"/dev/" + loop.name(), "-" + loop.name(), "../" + loop.name(), std::string("nosuchdisk9"),
                             std::string(""), loop.name() + "/"})
        EXPECT_EQ(firstAid(helper, name, false).reply, Json::array({false, "Invalid disk identifier."})) << name;
}
