#pragma once
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The launcher's command line:
//   velmora-launcher [--user] [--control PATH] [--registry PATH] [--service NAME=SOCKET=EXECUTABLE]…
//                    [--service-arg NAME=ARG]… [--trust-client EXE]…
//   velmora-launcher approve|deny NAME [--user] [--control PATH]
// --user: the per-user launcher (the user's own agents) instead of the root one (system daemons).
namespace velmora::launcher {

struct ServiceSpec {
    std::string socket, executable;
    std::vector<std::string> args; // before "--listen-fd 3"
};

struct CommandLine {
    enum class Mode { serve, approve, deny };
    Mode mode = Mode::serve;
    bool user = false;                      // the per-user launcher
    std::string serviceName;                // approve and deny: the service to decide on
    std::optional<std::string> controlPath; // absent: the default beside the helper's socket
    std::optional<std::string> registryPath;
    std::vector<std::string> trustedClients;
    std::map<std::string, ServiceSpec> services; // empty: the helper alone
};

// Parses the arguments that follow the program's name: the options, or one sentence saying what
// is wrong with them.
std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args);

} // namespace velmora::launcher
