/*
 * Listens for rtnetlink link, address and route messages on a background thread, and after each
 * burst has settled calls the handler with a fresh interface check. start must succeed before the
 * thread exists. The destructor writes to the eventfd so the thread leaves its poll, joins it,
 * then closes both descriptors.
 */
#include "VelmoraMountAgent/NetworkPathMonitor.h"

#include <cerrno>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::mount {

NetworkPathMonitor::NetworkPathMonitor(Handler handler, std::chrono::milliseconds settle)
    : handler_(std::move(handler)), settle_(settle) {}

// Stopping the thread before closing the descriptors keeps run from polling a closed socket.
NetworkPathMonitor::~NetworkPathMonitor() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {}
        thread_.join();
    }
    if (netlink_ >= 0) close(netlink_);
    if (wake_ >= 0) close(wake_);
}

bool NetworkPathMonitor::start() {
    // Non-blocking, so drain can read until the queue is empty and never sleeps in recv.
    netlink_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink_ < 0) return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0 || bind(netlink_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

bool NetworkPathMonitor::currentlySatisfied() {
    ifaddrs* list = nullptr;
    // getifaddrs returns any address family, so only entries carrying an IPv4 or IPv6 address
    // count.
    if (getifaddrs(&list) != 0) return true; // can't tell: don't hold the drives back
    bool usable = false;
    for (auto* i = list; i && !usable; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
        int family = i->ifa_addr->sa_family;
        usable = (family == AF_INET || family == AF_INET6) && (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    }
    freeifaddrs(list);
    return usable;
}

void NetworkPathMonitor::run() {
    char buffer[16384];
    // ENOBUFS means the kernel dropped messages on overflow. The loop keeps reading, since a full
    // interface check follows anyway.
    auto drain = [&] {
        while (recv(netlink_, buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS) {}
    };
    for (;;) {
        pollfd fds[2] = {{netlink_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Any event on the eventfd means the destructor wants the thread to stop.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        // One change usually comes with several messages (link, address, routes): let them settle.
        drain();
        pollfd stop{wake_, POLLIN, 0};
        // The settle wait also watches the eventfd. With the default 500 ms, every message
        // arriving in that window is drained at once and gives a single report.
        if (poll(&stop, 1, int(settle_.count())) > 0) return;
        drain();
        handler_(currentlySatisfied());
    }
}

} // namespace velmora::mount
