/*
 * Turns the words after the program's name into a CommandLine, or into one sentence saying what is
 * wrong with them. An "approve" or "deny" counts only as the first word, followed by a service
 * name. After that come options in option-value pairs, except for the bare --user. --service-arg
 * values are gathered by service name and attached only once every option has been read, so they
 * may come before or after the --service they name.
 */
#include "launcher/CommandLine.h"

#include <set>

namespace velmora::launcher {

namespace {
// "a=b=c" split at its first '=' into ("a", "b=c"); nothing without one.
std::optional<std::pair<std::string, std::string>> splitAtEquals(const std::string& text) {
    auto eq = text.find('=');
    if (eq == std::string::npos) return std::nullopt;
    return std::pair{text.substr(0, eq), text.substr(eq + 1)};
}
} // namespace

std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args) {
    CommandLine out;
    size_t i = 0;
    // The name must not be empty or start with "--", so "deny --user" is refused rather than
    // deciding on a service called "--user".
    if (!args.empty() && (args[0] == "approve" || args[0] == "deny")) {
        out.mode = args[0] == "approve" ? CommandLine::Mode::approve : CommandLine::Mode::deny;
        if (args.size() < 2 || args[1].empty() || args[1].starts_with("--"))
            return args[0] + " needs the name of a service.";
        out.serviceName = args[1];
        i = 2;
    }
    std::set<std::string> declared;
    std::map<std::string, std::vector<std::string>> serviceArgs;
    for (size_t step = 2; i < args.size(); i += step) {
        const std::string& option = args[i];
        // This step is set before the --user branch's continue, so the loop's increment moves past
        // one word for --user and past two for every other option.
        step = option == "--user" ? 1 : 2; // the one option without a value
        if (option == "--user") {
            out.user = true;
            continue;
        }
        bool known = option == "--control" || option == "--registry" || option == "--trust-client" ||
                     option == "--service" || option == "--service-arg";
        if (!known) return "Unknown argument \"" + option + "\".";
        // In approve and deny mode only --control and --user pass; --user is already handled above
        // and never reaches this test.
        if (out.mode != CommandLine::Mode::serve && option != "--control")
            return option + " applies only when serving, not to approve or deny.";
        if (i + 1 >= args.size()) return option + " needs a value.";
        const std::string& value = args[i + 1];
        if (value.empty()) return option + " needs a value.";
        if (option == "--control") {
            out.controlPath = value;
        } else if (option == "--registry") {
            out.registryPath = value;
        } else if (option == "--trust-client") {
            out.trustedClients.push_back(value);
        } else if (option == "--service") {
            auto name = splitAtEquals(value);
            // For "db=/run/db.sock=/usr/bin/db" the first split gives "db" and
            // "/run/db.sock=/usr/bin/db", and the second split gives the socket and "/usr/bin/db".
            // The socket cannot hold '=', but any later '=' stays part of the executable.
            auto rest = name ? splitAtEquals(name->second) : std::nullopt;
            if (!rest || name->first.empty() || rest->first.empty() || rest->second.empty())
                return "--service takes NAME=SOCKET=EXECUTABLE, not \"" + value + "\".";
            if (!declared.insert(name->first).second) return "The service " + name->first + " is declared twice.";
            out.services[name->first] = ServiceSpec{rest->first, rest->second, {}};
        } else {
            auto arg = splitAtEquals(value);
            if (!arg || arg->first.empty()) return "--service-arg takes NAME=ARG, not \"" + value + "\".";
            // "db=" is accepted and adds an empty argument; only an empty NAME or a missing '=' is
            // refused.
            serviceArgs[arg->first].push_back(arg->second);
        }
    }
    // std::map iterates names in sorted order, so if several names are undeclared the error names
    // the alphabetically first.
    for (auto& [name, list] : serviceArgs) {
        auto s = out.services.find(name);
        if (s == out.services.end()) return "--service-arg names " + name + ", which no --service declares.";
        s->second.args = std::move(list);
    }
    return out;
}

} // namespace velmora::launcher
