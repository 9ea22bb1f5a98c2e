// The per-user mount agent: keeps the user's network drives mounted and answers the agent
// protocol on $XDG_RUNTIME_DIR/velmora/mount-agent.sock.
#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "platform/SystemLog.h"
#include "shared/AgentProtocol.h"
#include "shared/HelperProtocol.h"
#include "shared/Identity.h"
#include "VelmoraMountAgent/MountAgentListener.h"
#include "VelmoraMountAgent/MountKeychain.h"

using namespace velmora;
using namespace velmora::mount;

int main(int argc, char** argv) {
    // Termination signals are taken by this thread alone (every later thread inherits the mask).
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The keyring's client needs an application object; its work runs on a thread of its own.
    QCoreApplication app(argc, argv);

    MountAgentListener::Config config;
    config.socketPath = agentproto::agentSocketPath();
    std::string helperSocket = identity::helperSocketPath();
    std::vector<std::string> helperExecutables = helperproto::helperServerExecutables();
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "VelmoraMountAgent: %s needs a value\n", opt.c_str());
            return 64;
        }
        std::string value = argv[++i];
        if (opt == "--socket")
            config.socketPath = value;
        else if (opt == "--trust-client")
            config.trustedClients.push_back(value);
        else if (opt == "--helper-socket")
            helperSocket = value;
        else if (opt == "--trust-helper")
            helperExecutables.push_back(value);
        else {
            std::fprintf(stderr, "VelmoraMountAgent: unknown option %s\n", opt.c_str());
            return 64;
        }
    }
    config.passwords = std::make_shared<KeychainPasswords>();
    config.helper = std::make_shared<SocketHelperClient>(helperSocket, helperExecutables);

    auto listener = std::make_unique<MountAgentListener>(config);
    std::string error;
    if (!listener->listen(&error)) {
        systemLog(LogComponent::mountAgent, "cannot listen on " + config.socketPath + ": " + error);
        return 1;
    }
    systemLog(LogComponent::mountAgent, "version " + identity::versionString() + " listening on " + config.socketPath +
                                            " (pid " + std::to_string(getpid()) + ")");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {}
    systemLog(LogComponent::mountAgent, "signal " + std::to_string(sig) + " — unmounting and stopping servers");
    listener->shutdown();
    std::fflush(nullptr);
    _exit(0);
}
