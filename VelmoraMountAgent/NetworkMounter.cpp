/*
 * Mounts and unmounts network drives through rclone and fusermount3 and inspects the mount table.
 * remoteFor turns a saved connection and its password into a RemoteSpec, made of an rclone remote,
 * a device name and RCLONE_* environment variables; remoteForBridge builds one for a loopback
 * WebDAV bridge. mountRclone can list the remote first as a check, then starts rclone mount and
 * polls the mount table until the mount point appears. Bridge mounts whose loopback port no longer
 * answers can be found and detached by force.
 */
#include "VelmoraMountAgent/NetworkMounter.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/MountTable.h"
#include "platform/Places.h"
#include "platform/ToolTable.h"

namespace velmora::mount {

namespace {
// Unlike trimBlanks, this also strips line breaks, since it cleans a process's error output.
std::string trimWhite(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// Every rclone FUSE mount counts, along with kernel cifs, smb3, nfs and nfs4 mounts.
bool isNetworkType(const std::string& t) {
    return t.rfind("fuse.rclone", 0) == 0 || t == "cifs" || t == "smb3" || t == "nfs" || t == "nfs4";
}

std::optional<int> loopbackPort(const std::string& source) {
    static const std::string prefix = "http://127.0.0.1:";
    if (source.rfind(prefix, 0) != 0) return std::nullopt;
    size_t i = prefix.size(), j = i;
    while (j < source.size() && std::isdigit(static_cast<unsigned char>(source[j]))) ++j;
    if (j == i || j - i > 5) return std::nullopt;
    int port = std::stoi(source.substr(i, j - i));
    if (port > 65535) return std::nullopt;
    return port;
}

// Falls back to the usual install path when the tool table has no entry.
std::string fusermount() { return ToolTable::path("fusermount3").value_or("/usr/bin/fusermount3"); }
} // namespace

bool NetworkMounter::isMountPoint(const std::string& path) {
    // Standardized so it matches the form the mount table records.
    std::string p = places::standardizePath(path);
    for (auto& m : readMountTable())
        if (m.mountPoint == p) return true;
    return false;
}

std::vector<MountInfo> NetworkMounter::networkMounts() {
    std::vector<MountInfo> out;
    for (auto& m : readMountTable()) {
        if (!isNetworkType(m.fsType)) continue;
        MountInfo i{m.mountPoint, places::lastComponent(m.mountPoint), std::nullopt, m.fsType};
        // Only sources that look like URLs are kept for remounting; a plain device source leaves
        // remountURL empty.
        if (m.source.find("://") != std::string::npos) i.remountURL = m.source;
        out.push_back(std::move(i));
    }
    return out;
}

// On failure the path is returned so the caller knows it is still mounted; the trimmed stderr
// becomes the message, with a generic line when stderr is empty.
MountResult NetworkMounter::unmount(const std::string& path, std::chrono::milliseconds timeout) {
    ProcessOptions o;
    o.timeout = timeout;
    auto r = runProcess(fusermount(), {"-u", path}, o);
    if (r.succeeded()) return {true, std::nullopt, "Disconnected."};
    if (r.timedOut) return {false, path, "The volume didn’t unmount in time."};
    std::string msg = trimWhite(r.err);
    if (msg.empty()) msg = "Couldn’t unmount " + path + ".";
    return {false, path, msg};
}

MountResult NetworkMounter::forceUnmount(const std::string& path) {
    ProcessOptions o;
    o.timeout = std::chrono::seconds(10);
    // -z detaches lazily: the mount leaves the namespace at once and is cleaned up once it is no
    // longer busy.
    auto r = runProcess(fusermount(), {"-u", "-z", path}, o);
    if (r.succeeded()) return {true, std::nullopt, "Disconnected (forced)."};
    std::string msg = trimWhite(r.err);
    // With no error output, the message is the system text for EINVAL.
    return {false, path, msg.empty() ? std::string(std::strerror(EINVAL)) : msg};
}

// A lazy unmount is started for each path. The call returns before any of them finishes, and a
// child that fails to start is skipped without notice.
void NetworkMounter::umountAll(const std::vector<std::string>& paths) {
    for (auto& p : paths) {
        // Started and left to finish: a detached thread owns the child until it exits.
        auto child = ChildProcess::start(fusermount(), {"-u", "-z", p});
        if (child)
            std::thread([c = std::shared_ptr<ChildProcess>(std::move(child))] {
                c->wait(std::chrono::seconds(10));
            }).detach();
    }
}

bool NetworkMounter::isLoopbackPortOpen(int port) {
    // The socket is non-blocking so that the connect attempt is bounded by the 200 ms poll below.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // If no socket can be made, the port is reported open, so bridgeMounts with onlyDead leaves
    // such mounts alone.
    if (fd < 0) return true;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        open = true;
    else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Being writable within 200 ms means the connect finished, and SO_ERROR then tells success
        // from refusal; a timeout and a refusal both count as closed.
        if (poll(&p, 1, 200) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            open = err == 0;
        }
    }
    close(fd);
    return open;
}

// A bridge mount is an rclone FUSE mount whose source is a loopback HTTP URL; with onlyDead,
// mounts whose port still accepts connections are dropped.
std::vector<std::string> NetworkMounter::bridgeMounts(bool onlyDead) {
    std::vector<std::string> out;
    for (auto& m : readMountTable()) {
        if (m.fsType.rfind("fuse.rclone", 0) != 0) continue;
        auto port = loopbackPort(m.source);
        if (!port) continue;
        if (onlyDead && isLoopbackPortOpen(*port)) continue;
        out.push_back(m.mountPoint);
    }
    return out;
}

std::vector<std::string> NetworkMounter::unmountDeadBridgeMounts() {
    std::vector<std::string> out;
    // Only the mounts that the forced unmount reports as detached are returned.
    for (auto& mp : bridgeMounts(true))
        if (forceUnmount(mp).success) out.push_back(mp);
    return out;
}

std::optional<RemoteSpec> NetworkMounter::remoteFor(const MountConnection& c,
                                                    const std::optional<std::string>& password, std::string* message) {
    auto host = c.urlHost();
    auto url = c.url();
    // url() is empty whenever the host is missing or contains characters it refuses, and either
    // case ends here.
    if (!host || !url) {
        if (message) *message = "This connection’s address is invalid.";
        return std::nullopt;
    }
    RemoteSpec s;
    s.devname = *url;
    std::string share = trimBlanks(c.share);
    std::string user = c.useGuest ? std::string() : trimBlanks(c.username);
    std::optional<std::string> pass;
    // A guest never sends a password and an empty one counts as none; rclone takes passwords from
    // the environment only in obscured form.
    if (!c.useGuest && password && !password->empty()) pass = RcloneService::obscure(*password);
    auto& env = s.environment;
    switch (c.proto) {
    case MountProtocol::ftp:
        // The share becomes the path on the FTP remote; without a user name the login is
        // "anonymous" with the obscured password "guest".
        s.remote = ":ftp:" + share;
        env.emplace_back("RCLONE_FTP_HOST", *host);
        if (c.port) env.emplace_back("RCLONE_FTP_PORT", std::to_string(*c.port));
        env.emplace_back("RCLONE_FTP_USER", user.empty() ? "anonymous" : user);
        env.emplace_back("RCLONE_FTP_PASS", pass ? *pass : RcloneService::obscure("guest"));
        break;
    case MountProtocol::webdav:
        // The URL already holds the host, port and share, so the remote is the root of that URL.
        s.remote = ":webdav:";
        env.emplace_back("RCLONE_WEBDAV_URL", *url);
        if (!user.empty()) env.emplace_back("RCLONE_WEBDAV_USER", user);
        if (pass) env.emplace_back("RCLONE_WEBDAV_PASS", *pass);
        break;
    case MountProtocol::smb: {
        std::string trimmedShare = share;
        // Leading slashes and spaces are removed, so share "/Public" gives ":smb:Public"; a share
        // made only of those characters is refused.
        while (!trimmedShare.empty() && (trimmedShare.front() == '/' || trimmedShare.front() == ' '))
            trimmedShare.erase(trimmedShare.begin());
        if (trimmedShare.empty()) {
            if (message) *message = "An SMB share name is required.";
            return std::nullopt;
        }
        s.remote = ":smb:" + trimmedShare;
        env.emplace_back("RCLONE_SMB_HOST", *host);
        if (c.port) env.emplace_back("RCLONE_SMB_PORT", std::to_string(*c.port));
        env.emplace_back("RCLONE_SMB_USER", user.empty() ? "guest" : user);
        if (pass) env.emplace_back("RCLONE_SMB_PASS", *pass);
        // The domain is sent only when the connection is not a guest.
        if (auto d = trimBlanks(c.domain); !d.empty() && !c.useGuest) env.emplace_back("RCLONE_SMB_DOMAIN", d);
        break;
    }
    case MountProtocol::nfs:
        // The message is first set for a missing NFS client and is overwritten when mount.nfs is
        // found; NFS returns nothing here in both cases.
        if (message) *message = "NFS shares need the system’s NFS client (mount.nfs), which isn’t installed.";
        if (!ToolTable::path("mount.nfs")) return std::nullopt;
        if (message) *message = "NFS shares can only be mounted by an administrator on this system.";
        return std::nullopt;
    case MountProtocol::afp:
        if (message) *message = "AFP isn’t supported on this system.";
        return std::nullopt;
    case MountProtocol::sftp:
        if (message) *message = "SFTP is mounted through the rclone bridge.";
        return std::nullopt;
    }
    return s;
}

RemoteSpec NetworkMounter::remoteForBridge(const Loopback& lb) {
    RemoteSpec s;
    // Points rclone's WebDAV backend at the loopback bridge with the bridge's own credentials;
    // sftpWording is passed on to the error-text helpers.
    s.remote = ":webdav:";
    s.devname = lb.url();
    s.sftpWording = true;
    s.environment = {{"RCLONE_WEBDAV_URL", lb.url()},
                     {"RCLONE_WEBDAV_USER", lb.davUser},
                     {"RCLONE_WEBDAV_PASS", RcloneService::obscure(lb.davPass)}};
    return s;
}

std::vector<std::string> NetworkMounter::mountArguments(const std::string& remote, const std::string& mountPoint,
                                                        const std::string& workDir, const std::string& devname,
                                                        bool readOnly, const std::string& logFile) {
    // With --vfs-cache-mode writes, rclone caches written files in workDir, and directory listings
    // are reused for 5 s; rclone writes its log to logFile, which errorText reads after a failure.
    std::vector<std::string> a = {"mount",    remote,
                                  mountPoint, "--devname",
                                  devname,    "--cache-dir",
                                  workDir,    "--vfs-cache-mode",
                                  "writes",   "--dir-cache-time",
                                  "5s",       "--log-file",
                                  logFile};
    if (readOnly) a.push_back("--read-only");
    return a;
}

MountResult NetworkMounter::mountRclone(const RemoteSpec& spec, const std::string& mountPoint,
                                        const std::string& workDir, const std::string& logFile, bool readOnly,
                                        bool checkFirst, std::unique_ptr<ChildProcess>& process) {
    auto prog = RcloneService::program();
    if (!prog) return {false, std::nullopt, "The bundled rclone engine is missing from the app."};
    Environment env = spec.environment;
    // Pointing RCLONE_CONFIG at a file in workDir keeps any rclone configuration of the user's out
    // of the run.
    env.emplace_back("RCLONE_CONFIG", places::joinPath(workDir, "rclone.conf"));
    if (checkFirst) {
        // A mount connects lazily; a listing tells a wrong password or address at once.
        ProcessOptions o;
        o.environment = env;
        o.timeout = std::chrono::seconds(20);
        // One retry, a 5 s connect timeout and a 20 s cap keep the check short; on failure the
        // stderr output becomes the message.
        auto r = runProcess(*prog,
                            {"lsf", "--max-depth", "1", "--low-level-retries", "1", "--retries", "1", "--contimeout",
                             "5s", "--cache-dir", workDir, spec.remote},
                            o);
        if (!r.succeeded()) {
            std::string fallback =
                r.timedOut ? "The server didn’t respond (timed out)." : "Couldn’t connect to the server.";
            return {false, std::nullopt, RcloneService::errorTextFromLog(r.err, fallback, spec.sftpWording)};
        }
    }
    // The log is emptied before the start, so the error text after a failure comes only from this
    // run.
    fileops::writeFileAtomically(logFile, "");
    // The arguments are adapted to the installed rclone, and any environment variables the
    // adaptation adds are appended after the spec's.
    auto adapted = RcloneCapabilities::installed().adapt(
        mountArguments(spec.remote, mountPoint, workDir, spec.devname, readOnly, logFile));
    SpawnOptions so;
    so.environment = env;
    so.environment.insert(so.environment.end(), adapted.environment.begin(), adapted.environment.end());
    int err = 0;
    auto child = ChildProcess::start(*prog, adapted.arguments, so, &err);
    if (!child) return {false, std::nullopt, std::string("Couldn’t start rclone: ") + std::strerror(err)};
    // Registered as soon as the child starts; only the failure path below unregisters it, so a
    // child that mounted stays registered.
    registerOwnRclone(child->pid());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 100 ms for up to 20 s: success means the mount point appears in the mount table,
    // not that the process started.
    for (;;) {
        if (isMountPoint(mountPoint)) {
            // Ownership passes to the caller only on success; on failure process is left as it
            // was.
            process = std::move(child);
            return {true, mountPoint, "Mounted at " + mountPoint};
        }
        if (!child->running() || std::chrono::steady_clock::now() >= deadline) {
            // Read before any signal is sent, so the message can tell a process that quit by
            // itself from one stopped at the deadline.
            bool ended = !child->running();
            child->signal(SIGTERM);
            // SIGTERM goes first, then SIGKILL if the child has not exited within 3 s, then one
            // last wait before the child is unregistered.
            if (!child->wait(std::chrono::seconds(3))) child->signal(SIGKILL);
            child->wait(std::chrono::seconds(3));
            unregisterOwnRclone(child->pid());
            return {false, std::nullopt,
                    RcloneService::errorText(logFile,
                                             ended ? "Couldn’t mount the share." : "The mount didn’t appear in time.",
                                             spec.sftpWording)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace velmora::mount
