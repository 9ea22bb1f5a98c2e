#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace velmora::mount {

// Watches the network path through rtnetlink: every batch of link, address or route changes (once
// it has settled) is reported with whether the network is usable — some interface other than
// loopback up, running and holding an address. Reports come on the monitor's own thread.
class NetworkPathMonitor {
public:
    using Handler = std::function<void(bool satisfied)>;
    explicit NetworkPathMonitor(Handler handler, std::chrono::milliseconds settle = std::chrono::milliseconds(500));
    ~NetworkPathMonitor();
    NetworkPathMonitor(const NetworkPathMonitor&) = delete;
    NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;
    // Opens the netlink socket and starts watching; false if it can't be opened.
    bool start();
    static bool currentlySatisfied();

private:
    void run();
    Handler handler_;
    std::chrono::milliseconds settle_;
    int netlink_ = -1, wake_ = -1;
    std::thread thread_;
};

} // namespace velmora::mount
