#include "platform/ipc/Peer.h"

#include "platform/FileOps.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velmora::ipc {

namespace {
std::mutex gTestMutex;
std::vector<std::string> gTestTrusted;

int pidfdOf(int sock, pid_t pid) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    // The pidfd of the process that made the connection, pinned at connect time (Linux 6.5+).
    if (getsockopt(sock, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return pidfd;
    return int(syscall(SYS_pidfd_open, pid, 0));
}

// EPERM still means the process is there (an unprivileged caller looking at root).
bool alive(int pidfd) { return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM; }
} // namespace

std::optional<PeerCredentials> readPeerCredentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
    PeerCredentials peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    int pidfd = pidfdOf(fd, cred.pid);
    if (pidfd < 0) return std::nullopt;
    std::string procExe = "/proc/" + std::to_string(cred.pid) + "/exe";
    char buf[4096];
    ssize_t n = readlink(procExe.c_str(), buf, sizeof buf - 1);
    if (n > 0) peer.executable.assign(buf, size_t(n));
    struct stat st {};
    if (stat(procExe.c_str(), &st) == 0) {
        peer.exeDevice = st.st_dev;
        peer.exeInode = st.st_ino;
    } else {
        peer.executable.clear();
    }
    // Still the same process (the pid was not reused while we looked)?
    bool same = alive(pidfd);
    close(pidfd);
    if (!same) return std::nullopt;
    return peer;
}

std::optional<std::string> PeerRequirement::refusal(const PeerCredentials& peer) const {
    if (uid && peer.uid != *uid) return "uid " + std::to_string(peer.uid) + " not accepted";
    // An unprivileged client can't read a root process's executable; a root peer is as trusted as
    // root-owned executables are, so for a side that wants root the uid is enough then.
    if (peer.executable.empty()) {
        if (uid && *uid == 0 && peer.uid == 0 && geteuid() != 0) return std::nullopt;
        return "executable unreadable";
    }
    for (auto& allowed : executables) {
        if (allowed.empty() || allowed[0] != '/') continue;
        struct stat st {};
        if (stat(allowed.c_str(), &st) != 0) continue;
        if (st.st_dev != peer.exeDevice || st.st_ino != peer.exeInode) continue;
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return "executable " + allowed + " not protected";
        return std::nullopt;
    }
    return "executable " + peer.executable + " not trusted";
}

std::string trustConfigPath() { return VELMORA_TRUST_CONFIG_DEFAULT; }

std::vector<std::string> configuredTrustedExecutables() {
    std::vector<std::string> out;
    {
        std::lock_guard lock(gTestMutex);
        out = gTestTrusted;
    }
    for (auto& line : fileops::readRootOwnedLines(trustConfigPath()))
        if (line[0] == '/') out.push_back(line);
    return out;
}

void addTrustedExecutableForTesting(std::string path) {
    std::lock_guard lock(gTestMutex);
    gTestTrusted.push_back(std::move(path));
}

void clearTrustedExecutablesForTesting() {
    std::lock_guard lock(gTestMutex);
    gTestTrusted.clear();
}

} // namespace velmora::ipc
