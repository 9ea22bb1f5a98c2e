#pragma once
#include <functional>
#include <memory>

namespace velmora {

namespace ipc {
class Connection;
}

// How the sync mirror reaches the agent.
struct SyncAgent {
    std::function<bool()> ready;                                  // the registrar's state is ready
    std::function<std::shared_ptr<ipc::Connection>()> connection; // the agent's proxy, if any
};

} // namespace velmora
