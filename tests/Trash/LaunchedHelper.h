#pragma once
// The real helper behind the real launcher on temporary sockets, and an app side that runs as an
// unprivileged uid: the parent starts the launcher and registers and approves the helper; the
// child (this test program again, as `uid`) makes a HelperManager for it. Needs
// VELMORA_HELPER_EXE and VELMORA_LAUNCHER_EXE defined by the test's build.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <csignal>
#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>

#include "Velmora/Services/HelperManager.h"
#include "platform/FileOps.h"
#include "platform/Json.h"
#include "platform/Places.h"
#include "platform/Process.h"
#include "tests/Trash/TrashFixtures.h"
#include "tests/Trash/TrashTestSupport.h"

namespace velmora::test {

inline std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

class LaunchedHelper {
public:
    static inline const std::string kPlist = "us.orlent.Velmora.helper.plist";

    explicit LaunchedHelper(uid_t uid) : uid_(uid) {
        home = dir / "home";
        makeOwnedDirs(home, uid);
        std::vector<std::string> args = {"--control",      control,
                                         "--registry",     dir / "registry.json",
                                         "--service",      kPlist + "=" + helperSocket + "=" + VELMORA_HELPER_EXE,
                                         "--trust-client", selfExe()};
        for (const std::string& a :
             std::vector<std::string>{"--trust-client", selfExe(), "--idle-exit", "5", "--user-home",
                                      std::to_string(uid) + "=" + home, "--system-root", systemRoot})
            args.insert(args.end(), {"--service-arg", kPlist + "=" + a});
        SpawnOptions o;
        o.dieWithParent = true;
        launcher = ChildProcess::start(VELMORA_LAUNCHER_EXE, args, o);
        if (!launcher) return;
        ipc::ServiceManager sm(control, ipc::PeerRequirement{{VELMORA_LAUNCHER_EXE}, uid_t(0)});
        // Wait for the launcher to come up (it answers once it listens); generous, for a loaded machine.
        for (int i = 0; i < 12000 && sm.status(kPlist) == ipc::ServiceStatus::notFound; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        registered = !sm.registerService(kPlist) && !sm.setApproval(kPlist, true) &&
                     sm.status(kPlist) == ipc::ServiceStatus::enabled;
    }
    ~LaunchedHelper() {
        // SIGTERM stops the launcher together with the helpers it started.
        if (launcher) {
            launcher->signal(SIGTERM);
            launcher->wait(std::chrono::seconds(10));
        }
    }
    bool ready() const { return launcher && registered; }

    // Runs `filter` of this program as the user with `in` (plus the places) in the file named by
    // the environment variable `setupVariable`; answers what the child wrote to "output".
    json::Json runAsUser(const std::string& filter, const std::string& setupVariable, json::Json in) {
        std::string setupFile = home + "/e2e.json", output = home + "/e2e-result.json";
        in["home"] = home;
        in["control"] = control;
        in["helperSocket"] = helperSocket;
        in["output"] = output;
        writeFile(setupFile, json::encode(in));
        ProcessOptions options;
        options.uid = uid_;
        options.gid = gid_t(uid_);
        options.environment = {{setupVariable, setupFile}};
        options.timeout = std::chrono::seconds(120);
        auto r = runProcess(selfExe(), {"--gtest_filter=" + filter}, options);
        EXPECT_TRUE(r.succeeded()) << r.out << r.err;
        auto text = fileops::readFile(output);
        return text ? json::parse(*text) : json::Json{};
    }

    // In the child: its set-up, with the home installed, and a helper client whose time-outs never
    // fire (every answer is the helper's own).
    static json::Json childSetup(const char* setupVariable) {
        const char* setupFile = std::getenv(setupVariable);
        if (!setupFile) return {};
        auto in = json::parse(*fileops::readFile(setupFile));
        places::setHomeForTesting(in["home"].get<std::string>());
        qtApp();
        return in;
    }
    static std::unique_ptr<HelperManager> childManager(const json::Json& in) {
        std::string launcherExe = VELMORA_LAUNCHER_EXE, helperExe = VELMORA_HELPER_EXE;
        ipc::Sleeper noTimeOut = [](std::chrono::nanoseconds) -> QCoro::Task<void> {
            co_await QCoro::sleepFor(std::chrono::hours(1));
        };
        HelperManager::Options options{
            std::make_shared<ipc::ServiceManager>(in["control"].get<std::string>(),
                                                  ipc::PeerRequirement{{launcherExe}, uid_t(0)}),
            in["helperSocket"].get<std::string>(), ipc::PeerRequirement{{launcherExe, helperExe}, uid_t(0)}, noTimeOut};
        auto manager = std::make_unique<HelperManager>(options);
        manager->refreshStatus();
        return manager;
    }

    TempDir dir{"velmora-e2e"};
    std::string home, systemRoot = dir / "root", control = dir / "launcher.sock", helperSocket = dir / "helper.sock";
    std::unique_ptr<ChildProcess> launcher;

private:
    uid_t uid_;
    bool registered = false;
};

} // namespace velmora::test
