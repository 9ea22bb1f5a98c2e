/*
 * Starts loopback file servers of four kinds for the mount tests. It also provides a listener that
 * drops every connection, an in-memory password store and a polling wait. RcloneServer's
 * constructor picks a free loopback port and, for webdav, makes a self-signed certificate;
 * launch() then starts the child for its kind with the password in the environment and waits for
 * the port to open. stop() kills and reaps the child, and restart() and changeHostKeys() call
 * stop() and then launch() again on the same port and folder. ClosingListener's thread accepts and
 * closes connections until the destructor wakes it through a pipe.
 */
#include "tests/MountAgent/Servers.h"

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/ToolTable.h"

namespace velmora::test {

RcloneServer::RcloneServer(std::string kind, std::string user, std::string password)
    : kind_(std::move(kind)), user_(std::move(user)), password_(std::move(password)) {
    // dir_ is already built by its member initializer when this body runs, so the served folder
    // sits inside the server's own temporary folder.
    root_ = dir_ / "files";
    makeDirs(root_);
    // The port is chosen once, here and not in launch(), so restart() and changeHostKeys() bring
    // the server back on the same port.
    port_ = *mount::RcloneService::freeLoopbackPort();
    if (tls()) {
        auto r =
            runProcess(*ToolTable::path("openssl"),
                       {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir_ / "key.pem", "-out", certificate()});
        if (!r.succeeded()) throw std::runtime_error("openssl: " + r.err);
    }
    launch();
}

void RcloneServer::launch() {
    // These arguments are for rclone serve; the ftp branch replaces them, and the smb branch does
    // not use them.
    std::vector<std::string> args = {"serve",
                                     kind_,
                                     root_,
                                     "--addr",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--user",
                                     user_,
                                     "--cache-dir",
                                     dir_ / "cache",
                                     "--log-file",
                                     dir_ / "server.log"};
    if (tls()) args.insert(args.end(), {"--cert", certificate(), "--key", dir_ / "key.pem"});
    SpawnOptions o;
    // The password goes through the environment rather than the argument list; the pyftpdlib
    // script reads the same RCLONE_PASS variable.
    o.environment = {{"RCLONE_PASS", password_}, {"RCLONE_CONFIG", dir_ / "rclone.conf"}};
    o.dieWithParent = true;
    // prepareSamba() writes the configuration only on its first call, so a restart reuses the same
    // configuration and password database.
    if (kind_ == "smb") {
        child_ = ChildProcess::start(*ToolTable::path("smbd"),
                                     {"--foreground", "--no-process-group", "-s", prepareSamba(), "-d", "1"}, o);
    } else if (kind_ == "ftp") {
        // This rclone serves no FTP: pyftpdlib does, with the same user and password.
        static const char* script = R"(import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
a = DummyAuthorizer()
a.add_user(sys.argv[1], os.environ["RCLONE_PASS"], sys.argv[2], perm="elradfmwMT")
h = FTPHandler
h.authorizer = a
h.passive_ports = range(int(sys.argv[4]), int(sys.argv[4]) + 1)
FTPServer(("127.0.0.1", int(sys.argv[3])), h).serve_forever()
)";
        // A second free port becomes pyftpdlib's only passive data port, since range(p, p + 1)
        // holds just p. With python -c, sys.argv[1..4] are the user, folder, control port and
        // passive port.
        int pasv = *mount::RcloneService::freeLoopbackPort();
        args = {"-c", script, user_, root_, std::to_string(port_), std::to_string(pasv)};
        child_ = ChildProcess::start("/usr/bin/python3", args, o);
    } else
        child_ = ChildProcess::start(*ToolTable::path("rclone"), args, o);
    if (!child_) throw std::runtime_error("rclone serve did not start");
    // The wait ends early if the child exits. The second running() check then turns a dead child
    // into an error even when eventually() returned true; for example, a server that quits at once
    // makes the predicate true on the first poll and then fails here.
    if (!eventually([&] { return mount::NetworkMounter::isLoopbackPortOpen(port_) || !child_->running(); }, 20) ||
        !child_->running())
        throw std::runtime_error("rclone serve " + kind_ + " did not come up");
}

// Samba's smbd with a configuration of its own: every file it keeps lives in the server's folder,
// it listens on the loopback port alone and serves the share "share" (root/share). Samba users
// must be accounts of the system: the existing "nobody" holds the password, and the user name is
// mapped to it, so the user database is never changed. Files are read and written as root.
std::string RcloneServer::prepareSamba() {
    // An existing configuration means an earlier call prepared everything, so the folders, map and
    // password are not made again.
    std::string conf = dir_ / "smb.conf";
    if (fileops::existsNoFollow(conf)) return conf;
    // Each of these folders is named in the configuration below and must exist before smbd starts.
    for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc"}) makeDirs(dir_ / d);
    makeDirs(root_ + "/share");
    // The map line turns the user name clients log in with into the system account "nobody".
    writeFile(dir_ / "users.map", "nobody = " + user_ + "\n");
    writeFile(conf, "[global]\n"
                    "  server role = standalone server\n"
                    "  smb ports = " +
                        std::to_string(port_) +
                        "\n"
                        "  bind interfaces only = yes\n"
                        "  interfaces = 127.0.0.1\n"
                        "  passdb backend = tdbsam:" +
                        (dir_ / "private/passdb.tdb") +
                        "\n"
                        "  private dir = " +
                        (dir_ / "private") +
                        "\n"
                        "  lock directory = " +
                        (dir_ / "lock") +
                        "\n"
                        "  state directory = " +
                        (dir_ / "state") +
                        "\n"
                        "  cache directory = " +
                        (dir_ / "cache") +
                        "\n"
                        "  pid directory = " +
                        (dir_ / "pid") +
                        "\n"
                        "  ncalrpc dir = " +
                        (dir_ / "ncalrpc") +
                        "\n"
                        "  log file = " +
                        (dir_ / "server.log") +
                        "\n"
                        "  username map = " +
                        (dir_ / "users.map") +
                        "\n"
                        "  disable netbios = yes\n"
                        "  load printers = no\n"
                        "  printcap name = /dev/null\n"
                        "  disable spoolss = yes\n"
                        "  map to guest = never\n"
                        "[share]\n"
                        "  path = " +
                        root_ +
                        "/share\n"
                        "  read only = no\n"
                        "  force user = root\n");
    ProcessOptions o;
    // With -s, smbpasswd reads the new password twice from standard input, once as the entry and
    // once as its confirmation.
    o.input = password_ + "\n" + password_ + "\n";
    o.timeout = std::chrono::seconds(30);
    // -c makes smbpasswd use this configuration, so "nobody" is added to the tdbsam file in the
    // server's private folder and not to the system's database.
    auto r = runProcess(*ToolTable::path("smbpasswd"), {"-c", conf, "-s", "-a", "nobody"}, o);
    if (!r.succeeded()) throw std::runtime_error("smbpasswd: " + r.out + r.err);
    return conf;
}

void RcloneServer::stop() {
    if (!child_) return;
    // SIGKILL and then wait() reap the child, so no zombie is left and the port is free when
    // launch() runs again.
    child_->signal(SIGKILL);
    child_->wait();
    // Resetting makes a second stop() and the destructor's stop() no-ops.
    child_.reset();
}

void RcloneServer::restart() {
    stop();
    launch();
}

void RcloneServer::changeHostKeys() {
    stop();
    // The folder is removed only after stop(), so the old process is gone before launch() starts a
    // server that must make fresh keys.
    std::filesystem::remove_all(dir_ / "cache/serve-sftp"); // rclone makes new keys there
    launch();
}

RcloneServer::~RcloneServer() { stop(); }

ClosingListener::ClosingListener() {
    // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname() then
    // reads back into port_.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    // The pipe's read end is the thread's stop signal: any event on it ends the loop.
    if (pipe(wake_) != 0) throw std::runtime_error("pipe");
    thread_ = std::make_unique<std::thread>([this] {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // poll waits with no timeout on both descriptors; an error or a wake byte ends the
            // thread.
            if (poll(p, 2, -1) < 0 || p[1].revents) return;
            int c = accept(fd_, nullptr, nullptr);
            // Closing right after accept() means a client sees the connection end before any data.
            if (c >= 0) close(c);
        }
    });
}

ClosingListener::~ClosingListener() {
    // The wake byte has to come first, otherwise join() would wait forever on a thread blocked in
    // poll; the empty if only discards write()'s result.
    if (write(wake_[1], "x", 1) < 0) {}
    // The join comes before the closes, so the thread never polls a descriptor that has already
    // been closed.
    thread_->join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
}

std::optional<std::string> MemoryPasswords::password(const Uuid& id) {
    std::lock_guard l(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    // The stored string is returned by value, so the caller holds nothing that the lock protects.
    return it->second;
}
void MemoryPasswords::storePassword(const std::optional<std::string>& password, const Uuid& id) {
    std::lock_guard l(mutex_);
    // A null or empty password erases the entry, so password() never returns an empty string and
    // storing "" acts like deletePassword().
    if (!password || password->empty())
        map_.erase(id);
    else
        map_[id] = *password;
}
void MemoryPasswords::deletePassword(const Uuid& id) {
    std::lock_guard l(mutex_);
    map_.erase(id);
}

// Polls every 50 ms until the deadline and then calls pred once more, so a condition met during
// the last sleep still counts and seconds = 0 still checks once. For example, 0.12 seconds gives
// calls at about 0, 50 and 100 ms plus the final one.
bool eventually(const std::function<bool()>& pred, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

} // namespace velmora::test
