// A stand-in for an older or misbehaving helper. It serves on --listen-fd (or --socket) and reads
// how to behave from "<its own path>.behaviour": lines "version V", "refuse-shutdown", "silent".
// Other options (those of the real helper) are ignored.
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/ipc/Listener.h"

using namespace velmora::ipc;

int main(int argc, char** argv) {
    std::string version = "1.0.1+1";
    bool refuseShutdown = false, silent = false;
    std::ifstream behaviour(std::string(argv[0]) + ".behaviour");
    for (std::string line; std::getline(behaviour, line);) {
        if (line.rfind("version ", 0) == 0) version = line.substr(8);
        refuseShutdown |= line == "refuse-shutdown";
        silent |= line == "silent";
    }
    std::unique_ptr<Listener> listener;
    PeerRequirement clients;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--trust-client") clients.executables.push_back(argv[i + 1]);
        if (opt == "--listen-fd") listener = Listener::adopt(std::stoi(argv[i + 1]));
        if (opt == "--socket") listener = Listener::bind(argv[i + 1], 0666);
    }
    if (!listener) return 64;
    Listener* l = listener.get();
    listener->start(clients, "fake", nullptr, [&, l](const std::shared_ptr<Connection>& c) {
        c->setRequestHandler([&, l](Connection& conn, const std::string& op, const Json&) -> Json {
            if (silent) pause();
            if (op == "helperVersionWithReply:") return Json::array({version});
            if (op == "shutdownWithReply:") {
                if (refuseShutdown) return Json::array({false});
                l->stop();
                conn.afterReply([] { _exit(0); });
                return Json::array({true});
            }
            throw std::runtime_error("unsupported");
        });
        return true;
    });
    for (;;) pause();
}
