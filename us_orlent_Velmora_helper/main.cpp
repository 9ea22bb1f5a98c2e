#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/SystemLog.h"
#include "shared/Identity.h"
#include "us_orlent_Velmora_helper/HelperDaemon.h"

using namespace velmora;

int main(int argc, char** argv) {
    // The helper is root: nothing in its environment may change where it looks.
    places::disableEnvironmentOverrides();
    // Memory goes back to the system once a flood of requests is over: large blocks are mapped
    // on their own, freed space at the top of a heap is returned, and few heaps are kept.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    mallopt(M_ARENA_MAX, 2);
    signal(SIGPIPE, SIG_IGN);
    std::string error;
    auto config = helper::parseCommandLine(argc, argv, &error);
    if (!config) {
        std::fprintf(stderr, "us.orlent.Velmora.helper: %s\n", error.c_str());
        return 64;
    }
    std::unique_ptr<ipc::Listener> listener;
    if (config->listenFd >= 0) {
        listener = ipc::Listener::adopt(config->listenFd);
    } else {
        std::string where = config->socketPath.empty() ? identity::helperSocketPath() : config->socketPath;
        if (config->socketPath.empty()) {
            fileops::createDirectories(places::parentPath(where));
            chmod(places::parentPath(where).c_str(), 0755);
        }
        listener = ipc::Listener::bind(where, 0666, &error);
        if (!listener) {
            systemLog(LogComponent::helper, "cannot listen on " + where + ": " + error);
            return 1;
        }
    }
    auto daemon = helper::HelperDaemon::make(*config);
    daemon->serve(std::move(listener));
    systemLog(LogComponent::helper, "version " + identity::versionString() + " listening on " +
                                        std::string(identity::helperServiceName) + " (pid " + std::to_string(getpid()) +
                                        ")");
    daemon->armIdleTimer();
    for (;;) pause();
    systemLog(LogComponent::helper, "run loop exited unexpectedly");
    return 1;
}
