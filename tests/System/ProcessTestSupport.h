#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace velmora::test {

// One line of the child's standard output, waited for up to `timeout`; nothing when the child
// ended or stayed silent.
std::optional<std::string> readLine(ChildProcess& child, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Starts a program and waits for its "ready" line; null when it doesn't come.
std::unique_ptr<ChildProcess> startReady(const std::string& exe, const std::vector<std::string>& args,
                                         SpawnOptions options = {});

// A copy of `exe` under a name of its own in `folder`, so a test finds its process by name.
std::string copyAs(const std::string& exe, const std::string& folder, const std::string& name);

// A private X server (Xvfb) on a free display, listening on the abstract socket only (nothing is
// made under /tmp); stopped at destruction.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    // ":N", or "" when no X server could be started.
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
};

} // namespace velmora::test
