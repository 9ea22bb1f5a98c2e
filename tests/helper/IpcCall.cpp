// velmora-ipc-call SOCKET SERVER-EXE OP ARGS-JSON: one request, the reply array on stdout
// ("error: ..." on stderr and status 1 when the call fails).
#include <cstdio>
#include <iostream>

#include "platform/ipc/Connection.h"

int main(int argc, char** argv) {
    if (argc != 5) return 64;
    using namespace velmora::ipc;
    auto args = Json::parse(argv[4], nullptr, false);
    if (args.is_discarded()) return 64;
    auto c = Connection::client(argv[1], "helper", PeerRequirement{{argv[2]}, uid_t(0)});
    c->resume();
    auto r = c->callSync(argv[3], args, std::chrono::seconds(30));
    c->invalidate();
    if (!r.ok()) {
        std::cerr << "error: " << r.error << "\n";
        return 1;
    }
    std::cout << r.reply->dump() << std::flush;
    return 0;
}
