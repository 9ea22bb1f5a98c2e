#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::helper {

// What the helper is told on its command line (root only starts it; it never reads the
// environment). Defaults are those of an installed helper.
struct HelperConfig {
    std::string socketPath;                    // --socket PATH (default: the installed socket)
    int listenFd = -1;                         // --listen-fd N: a listening socket from the launcher
    std::vector<std::string> trustedClients;   // --trust-client EXECUTABLE (repeatable)
    std::chrono::milliseconds idleExit{30000}; // --idle-exit SECONDS
    std::map<uid_t, std::string> userHomes;    // --user-home UID=PATH (a home other than the user database's)
    std::string systemRoot = "/";              // --system-root PATH (where /Library lies)
    std::string volumesRoot = "/run/media";    // --volumes-root PATH (where mount points are made)
    // --external-disk NAME (repeatable): a whole disk (a test's loop device) that counts as an
    // external physical disk, besides those of the root-owned external-disks file.
    std::vector<std::string> externalDisks;
    std::chrono::milliseconds frameTimeout{
        10000}; // --frame-timeout SECONDS: a started request must be complete by then
    // What one peer may hold: a request is at most this long (the longest real one is far
    // shorter), connections are capped per uid and in all.
    uint32_t maxRequestLength = 1u << 20;
    size_t maxConnectionsPerUid = 32;
    size_t maxConnections = 128;
};

// Parses the command line (argv[0] excluded is not expected: pass argc/argv as main gets them).
// --tool NAME=PATH entries are applied to the ToolTable at once. Nothing and an error text on a
// bad option.
std::optional<HelperConfig> parseCommandLine(int argc, char** argv, std::string* error);

// The home folder of a uid: the configured one, else the user database's.
std::optional<std::string> homeFolder(const HelperConfig& config, uid_t uid);

} // namespace velmora::helper
