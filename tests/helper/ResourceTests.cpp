// What one peer can make the helper hold: connections, partial frames, large frames and replies.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "tests/helper/HelperProcess.h"

using namespace velmora;
using velmora::ipc::Json;
using velmora::test::HelperProcess;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace {
sockaddr_un addressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

int connectRaw(const sockaddr_un& a) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once the other side has closed the connection (bounded wait).
bool closedByPeer(int fd) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

std::string header(uint32_t n) {
    return {char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
}

// A field of /proc/<pid>/status in kB, or -1.
long statusKb(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

int entries(const std::string& folder) {
    int n = 0;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
    if (d) closedir(d);
    return n;
}
} // namespace

TEST(HelperResources, OneUsersIdleConnectionsDoNotLockOthersOut) {
    HelperProcess helper({"--trust-client", VELMORA_IPC_CALL_EXE});
    const sockaddr_un address = addressOf(helper.socket());
    int ready[2], release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    int rc = -1;
    // `nobody` opens 300 connections and holds them open (the child does no allocation).
    std::thread holder([&] {
        rc = test::runAsNobody([&] {
            close(release[1]); // this side's own copy: the test's is the one that lets go
            static int fds[300];
            int opened = 0;
            for (int& fd : fds) opened += (fd = connectRaw(address)) >= 0;
            char c = 'r';
            if (write(ready[1], &c, 1) != 1) return 2;
            if (read(release[0], &c, 1) < 0) return 3; // until the test lets go
            return opened == 300 ? 0 : 1;
        });
    });
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_TRUE(helper.waitForLog("too many connections of uid " + std::to_string(test::nobodyUid())));
    // Another user and root are served all the same.
    EXPECT_EQ(helper.callAs(4242, "helperVersionWithReply:", Json::array()), Json::array({"1.0.1+2"}));
    auto v = helper.call("helperVersionWithReply:", Json::array());
    EXPECT_TRUE(v.ok()) << v.error;
    close(release[1]);
    holder.join();
    for (int fd : {ready[0], ready[1], release[0]}) close(fd);
    EXPECT_EQ(rc, 0);
}

TEST(HelperResources, APartialFrameIsDroppedAndNoLongerKeepsTheHelperFromLeaving) {
    HelperProcess helper({"--idle-exit", "2", "--frame-timeout", "0.3"});
    int fd = connectRaw(addressOf(helper.socket()));
    ASSERT_GE(fd, 0);
    std::string partial = header(100) + "{\"id\":";
    ASSERT_TRUE(ipc::writeAll(fd, partial));
    EXPECT_TRUE(closedByPeer(fd)); // dropped while this side still holds the socket
    EXPECT_TRUE(helper.waitForLog("Velmora helper: client interrupted"));
    EXPECT_EQ(helper.waitForExit(), 0);
    close(fd);
}

TEST(HelperResources, RequestsOverOneMebibyteAreRefusedAndAFloodLeavesNoMemoryBehind) {
    HelperProcess helper;
    const sockaddr_un address = addressOf(helper.socket());
    const uint32_t limit = 1u << 20;
    // A request of exactly the limit is served; one byte more ends that connection unread.
    {
        std::string body =
            Json{{"id", 1}, {"op", "existing:reply:"}, {"args", Json::array({Json::array({"/x"})})}}.dump();
        body.insert(body.size() - 1, limit - body.size(), ' ');
        ASSERT_EQ(body.size(), limit);
        int fd = connectRaw(address);
        ASSERT_TRUE(ipc::writeAll(fd, header(limit) + body));
        char reply[4];
        EXPECT_EQ(recv(fd, reply, 4, MSG_WAITALL), 4);
        close(fd);
        fd = connectRaw(address);
        ASSERT_TRUE(ipc::writeAll(fd, header(limit + 1) + "{\"id\":1"));
        EXPECT_TRUE(closedByPeer(fd));
        close(fd);
    }
    ASSERT_TRUE(helper.call("helperVersionWithReply:", Json::array()).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long idleRss = statusKb(helper.pid(), "VmRSS");
    const int idleFds = entries("/proc/" + std::to_string(helper.pid()) + "/fd");
    ASSERT_GT(idleRss, 0);

    // 20 partial frames of almost 1 MiB, and 8 whole ones of a million empty objects.
    std::vector<int> flood;
    std::string almost(limit - 64, 'x');
    for (int i = 0; i < 20; ++i) {
        int fd = connectRaw(address);
        ASSERT_TRUE(ipc::writeAll(fd, header(limit) + almost));
        flood.push_back(fd);
    }
    std::string objects = "{\"id\":1,\"op\":\"existing:reply:\",\"args\":[[";
    while (objects.size() + 6 < limit) objects += "{},";
    objects += "{}]]}";
    for (int i = 0; i < 8; ++i) {
        int fd = connectRaw(address);
        ASSERT_TRUE(ipc::writeAll(fd, header(uint32_t(objects.size())) + objects));
        flood.push_back(fd);
    }
    for (size_t i = 20; i < flood.size(); ++i) {
        char reply[4];
        EXPECT_EQ(recv(flood[i], reply, 4, MSG_WAITALL), 4); // an error reply, once parsed
    }
    // AddressSanitizer's allocator keeps freed memory aside: the helper's own figures mean nothing there.
    constexpr bool measured = !kAddressSanitizer;
    if (measured) {
        EXPECT_LT(statusKb(helper.pid(), "VmHWM"), idleRss + 200 * 1024); // a few frames' values at a time
    }
    for (int fd : flood) close(fd);

    // Every connection gone again: the descriptors and the memory are given back.
    std::string fds = "/proc/" + std::to_string(helper.pid()) + "/fd";
    for (int i = 0; i < 6000 && entries(fds) > idleFds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(entries(fds), idleFds);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (measured) {
        EXPECT_LT(statusKb(helper.pid(), "VmRSS"), idleRss + 16 * 1024);
    }
}

TEST(HelperResources, AReplyTooLargeForAFrameIsAnsweredWithAnError) {
    test::TempDir dir{"velmora-big-folder"};
    std::string folder = dir / "root/Library/Big";
    test::makeDirs(folder);
    // 70,000 long names: a listing of well over 16 MiB.
    std::string stem(230, 'n');
    for (int i = 0; i < 70000; ++i) {
        int fd = open((folder + "/" + stem + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    HelperProcess helper({"--user-home", "0=" + (dir / "root")});
    auto c = helper.connect();
    auto r = c->callSync("listChildren:includeHidden:reply:", Json::array({folder, false}), std::chrono::seconds(120));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "The reply was too large to send.");
    auto v = c->callSync("helperVersionWithReply:", Json::array(), std::chrono::seconds(30));
    EXPECT_TRUE(v.ok()) << v.error; // the connection carries on
    c->invalidate();
}
