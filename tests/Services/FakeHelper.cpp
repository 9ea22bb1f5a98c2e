// A stand-in for an older or misbehaving helper. It serves on --listen-fd (or --socket) and reads
// how to behave from "<its own path>.behaviour": lines "version V", "refuse-shutdown", "silent",
// "garbled" (every answer of the wrong shape), "flash" (its image write reports two steps of progress and then runs
// until a cancel arrives on any connection, giving up after a minute). Other options (those of the real helper) are
// ignored; what it doesn't serve is answered with an error.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/ipc/Listener.h"

using namespace velmora::ipc;

int main(int argc, char** argv) {
    std::string version = "1.0.1+1";
    bool refuseShutdown = false, silent = false, flash = false, garbled = false;
    std::ifstream behaviour(std::string(argv[0]) + ".behaviour");
    for (std::string line; std::getline(behaviour, line);) {
        if (line.rfind("version ", 0) == 0) version = line.substr(8);
        refuseShutdown |= line == "refuse-shutdown";
        silent |= line == "silent";
        flash |= line == "flash";
        garbled |= line == "garbled";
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
    std::mutex flashLock;
    std::condition_variable flashCv;
    bool cancelled = false;
    listener->start(clients, "fake", nullptr, [&, l](const std::shared_ptr<Connection>& c) {
        c->setRequestHandler([&, l](Connection& conn, const std::string& op, const Json&) -> Json {
            if (silent) pause();
            if (garbled) return Json::array({Json{{"pid", "one"}}, 7, nullptr});
            if (op == "helperVersionWithReply:") return Json::array({version});
            if (flash && op == "flashImage:toDisk:trim:verify:reply:") {
                conn.send("flashDidProgress:bytesDone:total:", Json::array({"writing", 1, 4}));
                conn.send("taskDidProgress:done:total:", Json::array({"not for a write", 1, 1}));
                conn.send("flashDidProgress:bytesDone:total:", Json::array({"writing", 2, 4}));
                std::unique_lock lock(flashLock);
                if (flashCv.wait_for(lock, std::chrono::minutes(1), [&] { return cancelled; }))
                    return Json::array({false, "Flashing cancelled."});
                return Json::array({true, "Flashed successfully."});
            }
            if (flash && op == "cancelFlashWithReply:") {
                std::lock_guard lock(flashLock);
                cancelled = true;
                flashCv.notify_all();
                return Json::array({true});
            }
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
