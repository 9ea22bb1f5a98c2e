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
#include "tests/Trash/TrashFixtures.h"
#include "tests/Trash/TrashTestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

const std::string kPlist = "us.orlent.Velmora.helper.plist";
constexpr uid_t kUser = 4351;

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

// The app side, run by DashboardEmptyTrash below as kUser.
TEST(DashboardEmptyTrashChild, Run) {
    const char* spec = std::getenv("VELMORA_EMPTY_TRASH");
    if (!spec) GTEST_SKIP() << "run by the Empty Trash tests";
    auto in = json::parse(*fileops::readFile(spec));
    places::setHomeForTesting(in["home"].get<std::string>());
    qtApp();
    std::string launcher = VELMORA_LAUNCHER_EXE, helperExe = VELMORA_HELPER_EXE;
    ipc::Sleeper noTimeOut = [](std::chrono::nanoseconds) -> QCoro::Task<void> {
        co_await QCoro::sleepFor(std::chrono::hours(1));
    };
    HelperManager::Options options{std::make_shared<ipc::ServiceManager>(in["control"].get<std::string>(),
                                                                         ipc::PeerRequirement{{launcher}, uid_t(0)}),
                                   in["helperSocket"].get<std::string>(),
                                   ipc::PeerRequirement{{launcher, helperExe}, uid_t(0)}, noTimeOut};
    HelperManager manager(options);
    manager.refreshStatus();
    ASSERT_TRUE(manager.isHelperReady()) << manager.state().text();
    AuditLog log;
    DashboardModel model;
    run(model.runEmptyTrash(manager, log));
    // The recount after the run.
    for (int i = 0; i < 500 && (!model.trashKnown() || model.trashItems() != 0); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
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
    run(manager.shutdownHelper(6));
    ASSERT_TRUE(fileops::writeFileAtomically(in["output"].get<std::string>(), json::encode(out)));
}

class DashboardEmptyTrash : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir / "home";
        makeOwnedDirs(home, kUser);
        std::vector<std::string> args = {"--control",      control,
                                         "--registry",     dir / "registry.json",
                                         "--service",      kPlist + "=" + helperSocket + "=" + VELMORA_HELPER_EXE,
                                         "--trust-client", selfExe()};
        for (const std::string& a :
             std::vector<std::string>{"--trust-client", selfExe(), "--idle-exit", "5", "--user-home",
                                      std::to_string(kUser) + "=" + home, "--system-root", dir / "root"})
            args.insert(args.end(), {"--service-arg", kPlist + "=" + a});
        launcher = ChildProcess::start(VELMORA_LAUNCHER_EXE, args);
        ASSERT_TRUE(launcher);
        ipc::ServiceManager sm(control, ipc::PeerRequirement{{VELMORA_LAUNCHER_EXE}, uid_t(0)});
        for (int i = 0; i < 12000 && sm.status(kPlist) == ipc::ServiceStatus::notFound; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(sm.registerService(kPlist));
        ASSERT_FALSE(sm.setApproval(kPlist, true));
    }
    void TearDown() override {
        if (launcher) {
            launcher->signal(SIGTERM);
            launcher->wait(std::chrono::seconds(10));
        }
    }
    json::Json runAsUser() {
        std::string spec = home + "/spec.json", output = home + "/result.json";
        json::Json in{{"home", home}, {"control", control}, {"helperSocket", helperSocket}, {"output", output}};
        writeFile(spec, json::encode(in));
        ProcessOptions options;
        options.uid = kUser;
        options.gid = gid_t(kUser);
        options.environment = {{"VELMORA_EMPTY_TRASH", spec}};
        options.timeout = std::chrono::seconds(120);
        auto r = runProcess(selfExe(), {"--gtest_filter=DashboardEmptyTrashChild.Run"}, options);
        EXPECT_TRUE(r.succeeded()) << r.out << r.err;
        auto text = fileops::readFile(output);
        return text ? json::parse(*text) : json::Json{};
    }

    TempDir dir{"velmora-empty"};
    std::string home, control = dir / "launcher.sock", helperSocket = dir / "helper.sock";
    std::unique_ptr<ChildProcess> launcher;
};

} // namespace

TEST_F(DashboardEmptyTrash, TheHelperEmptiesTheTrashAndTheRunIsLoggedOnce) {
    std::string trash = home + "/.local/share/Trash";
    for (auto sub : {"/.local", "/.local/share", "/.local/share/Trash", "/.local/share/Trash/files",
                     "/.local/share/Trash/info"})
        makeOwnedDirs(home + sub, kUser, 0700);
    for (int i = 0; i < 3; ++i) {
        std::string item = trash + "/files/item" + std::to_string(i);
        writeFileOfSize(item, 5000);
        chownTo(item, kUser, gid_t(kUser));
    }
    auto out = runAsUser();
    EXPECT_EQ(out["success"], true) << out["message"];
    EXPECT_FALSE(out["emptying"].get<bool>());
    EXPECT_EQ(out["startCount"], 3);
    EXPECT_EQ(out["trashItems"], 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(existsNoFollow(trash + "/files/item" + std::to_string(i)));
    ASSERT_EQ(out["entries"].size(), 1u);
    EXPECT_EQ(out["entries"][0]["path"], "Empty Trash");
    EXPECT_EQ(out["entries"][0]["feature"], "Empty Trash");
    EXPECT_EQ(out["entries"][0]["outcome"], "Ran");
    EXPECT_EQ(out["entries"][0]["size"], 0);
    EXPECT_EQ(out["lifetime"], 0);
}
