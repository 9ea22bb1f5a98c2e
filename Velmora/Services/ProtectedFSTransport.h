#pragma once
#include <chrono>
#include <string>

#include "platform/ipc/Peer.h"

namespace velmora {

// Connects the privileged file-access channel (ProtectedFS) to the helper: a connection of its
// own, opened on first use and again after it ended, and synchronous calls that give up after
// `callTimeout` (the channel then keeps quiet for its minute).
void installProtectedFSTransport(std::string helperSocket, ipc::PeerRequirement helperRequirement,
                                 std::chrono::milliseconds callTimeout = std::chrono::seconds(30));

} // namespace velmora
