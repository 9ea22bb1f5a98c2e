// The per-user mount agent: keeps the user's network drives mounted and answers the agent
// protocol on $XDG_RUNTIME_DIR/velmora/mount-agent.sock.
#include <QCoreApplication>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/SystemLog.h"
#include "shared/AgentProtocol.h"
#include "shared/HelperProtocol.h"
#include "shared/Identity.h"
#include "VelmoraMountAgent/MountAgentListener.h"
#include "VelmoraMountAgent/MountKeychain.h"

using namespace velmora;
using namespace velmora::mount;

// Every option takes a value, and any bad command line ends the agent with status 64. A failed
// listen ends it with status 1. Otherwise the main thread does no work of its own after listening:
// it waits in sigwait for a termination signal, then shuts the listener down.
int main(int argc, char** argv) {
    // Termination signals are taken by this thread alone (every later thread inherits the mask).
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a peer that has closed its socket then fails with EPIPE instead of killing the
    // agent.
    signal(SIGPIPE, SIG_IGN);
    // The keyring's client needs an application object; its work runs on a thread of its own.
    QCoreApplication app(argc, argv);

    MountAgentListener::Config config;
    config.socketPath = agentproto::agentSocketPath();
    std::string helperSocket = identity::helperSocketPath();
    std::vector<std::string> helperExecutables = helperproto::helperServerExecutables();
    // Each pass consumes an option and the argument after it, so an option left last with no value
    // is refused before it is even recognised.
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "VelmoraMountAgent: %s needs a value\n", opt.c_str());
            return 64;
        }
        std::string value = argv[++i];
        if (opt == "--socket") {
            config.socketPath = value;
        } else if (opt == "--listen-fd") {
            int fd = -1;
            // The whole text must parse: "12x" stops early, so r.ptr falls short of the end and it
            // is refused; "-1" parses but fails the fd < 0 test.
            auto r = std::from_chars(value.data(), value.data() + value.size(), fd);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || fd < 0) {
                std::fprintf(stderr, "VelmoraMountAgent: --listen-fd needs a descriptor number, not %s\n",
                             value.c_str());
                return 64;
            }
            config.listenFd = fd;
        } else if (opt == "--trust-client") {
            // --trust-client and --trust-helper may repeat; --trust-helper adds to the built-in
            // helper executables rather than replacing them.
            config.trustedClients.push_back(value);
        } else if (opt == "--helper-socket") {
            helperSocket = value;
        } else if (opt == "--trust-helper") {
            helperExecutables.push_back(value);
        } else {
            std::fprintf(stderr, "VelmoraMountAgent: unknown option %s\n", opt.c_str());
            return 64;
        }
    }
    // A Unix socket's path holds at most 107 bytes; a longer one could only fail later, unseen.
    if (config.listenFd < 0 && config.socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr,
                     "VelmoraMountAgent: the socket path %s is %zu bytes long; at most %zu fit in a Unix socket\n",
                     config.socketPath.c_str(), config.socketPath.size(), sizeof(sockaddr_un::sun_path) - 1);
        return 64;
    }
    config.passwords = std::make_shared<KeychainPasswords>();
    config.helper = std::make_shared<SocketHelperClient>(helperSocket, helperExecutables);

    auto listener = std::make_unique<MountAgentListener>(config);
    std::string error;
    if (!listener->listen(&error)) {
        systemLog(LogComponent::mountAgent, "cannot listen on " + config.socketPath + ": " + error);
        std::fprintf(stderr, "VelmoraMountAgent: cannot listen on %s: %s\n", config.socketPath.c_str(), error.c_str());
        return 1;
    }
    systemLog(LogComponent::mountAgent, "version " + identity::versionString() + " listening on " + config.socketPath +
                                            " (pid " + std::to_string(getpid()) + ")");
    int sig = 0;
    // sigwait returns nonzero only on error, so the loop retries until one of the blocked signals
    // is taken and its number is stored in sig.
    while (sigwait(&set, &sig) != 0) {}
    systemLog(LogComponent::mountAgent, "signal " + std::to_string(sig) + " — unmounting and stopping servers");
    listener->shutdown();
    std::fflush(nullptr);
    // _exit skips static destructors and atexit handlers, and the listener object is never
    // destroyed; the fflush above is what pushes out buffered stdio.
    _exit(0);
}
