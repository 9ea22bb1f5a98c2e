#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Velmora/System/ProcessMonitor.h"

// The desktop's windows over X11: which processes have windows (the "applications" of the process
// list) and whether they still answer. A window answers a _NET_WM_PING by sending it back to the
// root window; one that lists the ping among its protocols and stays silent is not responding.
namespace velmora {

class DesktopWindows {
public:
    // A connection to the X server `display` names ($DISPLAY when empty); none without a server.
    static std::unique_ptr<DesktopWindows> open(const std::string& display = {});
    ~DesktopWindows();
    DesktopWindows(const DesktopWindows&) = delete;
    DesktopWindows& operator=(const DesktopWindows&) = delete;

    // The processes that own a top-level window (by _NET_WM_PID), each with its windows.
    ProcessMonitor::Applications applications();
    // true: a window of `pid` answered within `wait`; false: none did; none: no window of it
    // takes pings (or it has no window).
    std::optional<bool> ping(int32_t pid, std::chrono::milliseconds wait);

private:
    struct Connection;
    explicit DesktopWindows(std::unique_ptr<Connection> c);
    void refreshWindows();
    std::unique_ptr<Connection> c_;
    std::unordered_map<int32_t, std::vector<uint32_t>> windowsByPid_;
    bool listed_ = false;
    uint32_t token_ = 1;
};

// The probe of the process list: one answer per pid, probed one after another; every answer is
// none when there is no X server.
std::unordered_map<int32_t, std::optional<bool>>
probeResponsiveness(const std::vector<int32_t>& pids, std::chrono::milliseconds wait, const std::string& display = {});

} // namespace velmora
