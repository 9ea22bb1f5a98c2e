/*
 * Runs and tracks rclone child processes for one role: it finds the program, learns which flags
 * the installed build accepts, starts and stops per-connection SFTP-to-WebDAV bridges on loopback
 * ports, and clears out rclone processes left in its work folder. adapt turns an argument list
 * into one this rclone accepts, moving secrets into the environment. startWebDAV checks host keys
 * against the recorded known_hosts, spawns rclone serve webdav and polls it with PROPFIND until it
 * answers. Bridges live in running_ under mutex_, and their pids also go into a process-wide set
 * that reapOrphans skips.
 */
#include "VelmoraMountAgent/RcloneService.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/Places.h"
#include "platform/SystemLog.h"
#include "platform/ToolTable.h"

namespace velmora::mount {

namespace {
// Guards ownPids, a set shared by every RcloneService in the process, so one service's reapOrphans
// skips a bridge that another service started.
std::mutex gOwnLock;
std::set<pid_t>& ownPids() {
    static std::set<pid_t> s;
    return s;
}

// The unsigned cast keeps bytes above 0x7F from reaching tolower as negative values.
std::string lowered(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "  key \n" gives "key", and a string of only whitespace gives an empty one.
std::string trimWhite(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

// Base64 with '=' padding, used for HTTP Basic credentials. Each full three-byte group becomes
// four characters. One leftover byte gives two characters and "==", and two leftover bytes give
// three characters and "=". So 5 bytes give 4 + 4 = 8 characters ending in one '='.
std::string base64(std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    while (i + 2 < in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
        i += 3;
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// One PROPFIND on the loopback server; the HTTP status, or 0 when none came within `timeout`.
int propfindStatus(int port, const std::string& path, const std::string& credentials,
                   std::chrono::milliseconds timeout) {
    // Non-blocking, so both the connect and each read are bounded by poll instead of blocking.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The budget left in milliseconds, never negative. It is shared by the connect wait and every
    // read, so the whole exchange stays within timeout; once it is spent, poll returns at once.
    auto left = [&] {
        return int(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count()));
    };
    // EINPROGRESS is the normal answer of a non-blocking connect. Completion is judged by
    // writability and then SO_ERROR. While rclone isn't listening yet, a refused connection ends
    // here with 0 and the caller retries.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return 0;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, left()) != 1) {
        close(fd);
        return 0;
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
        close(fd);
        return 0;
    }
    // Depth 0 asks only about the base collection itself, and Connection: close lets the server
    // end the exchange.
    std::string req = "PROPFIND " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nDepth: 0\r\nAuthorization: Basic " + credentials +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // A short send counts as failure; it is not retried.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        close(fd);
        return 0;
    }
    std::string got;
    char buf[512];
    // Only the status line is needed, so reading stops at the first CRLF, at time-out, or at end
    // of stream.
    while (got.find("\r\n") == std::string::npos) {
        p = {fd, POLLIN, 0};
        if (poll(&p, 1, left()) != 1) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    close(fd);
    std::smatch m;
    // "HTTP/1.1 207 Multi-Status" gives 207. A reply not starting with an HTTP/1.0 or 1.1 status
    // line gives 0.
    static const std::regex status("^HTTP/1\\.[01] (\\d{3})");
    if (std::regex_search(got, m, status)) return std::stoi(m[1]);
    return 0;
}
} // namespace

// Pids in this set are skipped by reapOrphans in every service of this process.
void registerOwnRclone(pid_t pid) {
    std::lock_guard l(gOwnLock);
    ownPids().insert(pid);
}
void unregisterOwnRclone(pid_t pid) {
    std::lock_guard l(gOwnLock);
    ownPids().erase(pid);
}

// Used as the last component of the work folder and in log text.
std::string_view rawValue(RcloneRole role) { return role == RcloneRole::app ? "app" : "agent"; }

namespace {
// rclone never reads the user's own configuration, and without a configuration file named it makes
// ~/.config/rclone: runs that need no remote of their own name one of ours that need not exist.
std::pair<std::string, std::string> ownConfigEnvironment() {
    return {"RCLONE_CONFIG", places::joinPath(places::applicationSupportDirectory(), "rclone.conf")};
}
} // namespace

// Probed once per process, since the static's initializer runs a single time. The output of four
// help commands, each limited to 20 seconds, is scanned for tokens shaped like long flags, and
// their union is the known set. Without an rclone program the set is built empty.
const RcloneCapabilities& RcloneCapabilities::installed() {
    static const RcloneCapabilities caps = [] {
        std::set<std::string> flags;
        auto prog = RcloneService::program();
        if (prog) {
            static const std::regex flag("--[a-z][a-z0-9-]*");
            for (auto args : std::vector<std::vector<std::string>>{
                     {"help", "flags"}, {"serve", "webdav", "--help"}, {"mount", "--help"}, {"lsf", "--help"}}) {
                ProcessOptions o;
                o.timeout = std::chrono::seconds(20);
                o.environment = {ownConfigEnvironment()};
                auto r = runProcess(*prog, args, o);
                for (std::sregex_iterator it(r.out.begin(), r.out.end(), flag), end; it != end; ++it)
                    flags.insert(it->str());
            }
        }
        return RcloneCapabilities(std::move(flags));
    }();
    return caps;
}

// Arguments not starting with "--" pass through unchanged. Secret flags that have a value leave
// the command line and become environment variables. Flags this build doesn't know are dropped.
// The next argument counts as a flag's value when it doesn't begin with "--".
AdaptedCommand RcloneCapabilities::adapt(const std::vector<std::string>& arguments) const {
    // Flags whose value is a secret: rclone reads every flag from RCLONE_<FLAG> as well.
    static const std::set<std::string> secret = {"--pass", "--sftp-pass", "--webdav-pass", "--ftp-pass", "--smb-pass"};
    AdaptedCommand out;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const auto& a = arguments[i];
        bool hasValue = i + 1 < arguments.size() && arguments[i + 1].rfind("--", 0) != 0;
        if (a.rfind("--", 0) != 0) {
            out.arguments.push_back(a);
            continue;
        }
        if (secret.count(a) && hasValue) {
            // --sftp-pass becomes RCLONE_SFTP_PASS, which keeps the secret out of the visible
            // command line.
            std::string env = "RCLONE_" + a.substr(2);
            std::transform(env.begin(), env.end(), env.begin(),
                           [](char c) { return c == '-' ? '_' : char(std::toupper(c)); });
            out.environment.emplace_back(env, arguments[i + 1]);
            ++i;
            continue;
        }
        // An unknown flag is dropped together with its value, so the value isn't left behind as a
        // stray positional argument.
        if (!knows(a)) {
            if (hasValue) ++i;
            continue;
        }
        out.arguments.push_back(a);
    }
    return out;
}

// The loopback host and port, then the percent-encoded base path and a trailing slash.
std::string Loopback::url() const {
    return "http://127.0.0.1:" + std::to_string(port) + percentEncodePath(baseURL) + "/";
}

RcloneService::RcloneService(RcloneRole role) : role_(role) {}
// Stopping every tracked bridge here keeps its rclone from running on after the service is gone.
RcloneService::~RcloneService() { stopAll(); }

std::optional<std::string> RcloneService::program() { return ToolTable::path("rclone"); }
// True only when the path resolves and names a file this user may execute.
bool RcloneService::isAvailable() {
    auto p = program();
    return p && access(p->c_str(), X_OK) == 0;
}

// Binding to port 0 makes the kernel choose a free loopback port, which getsockname reads back.
// The socket is then closed so rclone can bind that same port.
std::optional<int> RcloneService::freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return std::nullopt;
    }
    close(fd);
    return int(ntohs(a.sin_port));
}

// Takes the connection's name, else its display address, else its host. It keeps ASCII letters,
// digits, spaces, '-' and '_', plus every byte of non-ASCII characters. "Files (home)" gives
// "Files home", and a name with nothing left becomes "SFTP".
std::string RcloneService::volumeName(const MountConnection& c) {
    std::string candidate = !c.name.empty() ? c.name : c.displayAddress();
    if (candidate.empty()) candidate = c.host;
    std::string kept;
    for (size_t i = 0; i < candidate.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(candidate[i]);
        if (ch >= 0x80) { // letters and marks of other scripts: whole UTF-8 sequences are kept
            kept += char(ch);
            continue;
        }
        if (std::isalnum(ch) || ch == ' ' || ch == '-' || ch == '_') kept += char(ch);
    }
    kept = trimBlanks(kept);
    return kept.empty() ? "SFTP" : kept;
}

std::vector<std::string> RcloneService::webDAVArguments(int port, const std::string& workDir, const MountConnection& c,
                                                        const std::string& basePath, const std::string& user,
                                                        const std::string& password) {
    std::vector<std::string> a = {"serve",
                                  "webdav",
                                  ":sftp:" + trimBlanks(c.share),
                                  "--addr",
                                  "127.0.0.1:" + std::to_string(port),
                                  "--baseurl",
                                  basePath,
                                  "--user",
                                  user,
                                  "--pass",
                                  password,
                                  "--vfs-cache-mode",
                                  "writes",
                                  "--cache-dir",
                                  workDir,
                                  "--dir-cache-time",
                                  "5s",
                                  "--sftp-connections",
                                  "2"};
    if (c.readOnly) a.push_back("--read-only");
    return a;
}

// The password reaches rclone obscure on standard input (the "-" argument) rather than as an
// argument. Throws RcloneError when the program is missing, can't start, or prints nothing.
std::string RcloneService::obscure(const std::string& password) {
    auto prog = program();
    if (!prog) throw RcloneError{"The bundled rclone engine is missing from the app."};
    ProcessOptions o;
    o.input = password;
    o.timeout = std::chrono::seconds(20);
    o.environment = {ownConfigEnvironment()};
    auto r = runProcess(*prog, {"obscure", "-"}, o);
    if (!r.started)
        throw RcloneError{std::string("Couldn’t prepare the SFTP credentials: ") + std::strerror(r.startError)};
    std::string out = trimWhite(r.out);
    if (out.empty()) throw RcloneError{"Couldn’t prepare the SFTP credentials."};
    return out;
}

// Checks case-insensitively, in this order: host-key problems, authentication, unknown host,
// refused connection, time-out. A log holding "530 Login incorrect" yields the authentication
// message. Otherwise it returns the last non-empty line containing ERROR, Failed or error,
// trimmed, and failing that the fallback.
std::string RcloneService::errorTextFromLog(const std::string& log, const std::string& fallback, bool sftp) {
    std::string l = lowered(log);
    auto has = [&](const char* s) { return l.find(s) != std::string::npos; };
    if (has("knownhosts: key mismatch") || has("knownhosts: key is unknown")) return KnownHosts::changedText;
    if (has("permission denied") || has("unable to authenticate") || (has("auth") && has("fail")) ||
        has("401 unauthorized") || has("login incorrect") || has("530 ") || has("logon failure") ||
        has("attempted logon is invalid"))
        return sftp ? "SFTP authentication failed — check the username and password."
                    : "Authentication failed — check the username and password.";
    if (has("no such host") || has("not known") || has("lookup")) return "That server address couldn’t be found.";
    if (has("connection refused"))
        return sftp ? "The server refused the connection — is SFTP running on that port?"
                    : "The server refused the connection.";
    if (has("timeout") || has("timed out") || has("i/o timeout")) return "The server didn’t respond (timed out).";
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits on newlines and still keeps a final line that has no newline after it.
    while (start <= log.size()) {
        size_t nl = log.find('\n', start);
        std::string line = log.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty()) lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->find("ERROR") != std::string::npos || it->find("Failed") != std::string::npos ||
            it->find("error") != std::string::npos)
            return trimBlanks(*it);
    return fallback;
}

// One file shared by both roles, next to the shared rclone.conf.
std::string KnownHosts::path() { return places::joinPath(places::applicationSupportDirectory(), "known_hosts"); }

// Uses known_hosts form: port 22 gives the bare host, and port 2222 gives "[host]:2222".
std::string KnownHosts::hostField(const std::string& host, int port) {
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// Reads the server's current keys with ssh-keyscan, using a 5-second connect time-out and 15
// seconds overall. A host starting with '-' is refused so it can't be taken as an option. Only
// lines whose first field equals hostField are kept, rebuilt as "field type key". An empty result
// means no tool, no answer, or no keys.
std::vector<std::string> KnownHosts::scan(const std::string& host, int port) {
    std::vector<std::string> out;
    auto keyscan = ToolTable::path("ssh-keyscan");
    if (!keyscan || host.empty() || host[0] == '-') return out;
    ProcessOptions o;
    o.timeout = std::chrono::seconds(15);
    auto r = runProcess(*keyscan, {"-T", "5", "-p", std::to_string(port), "--", host}, o);
    std::string field = hostField(host, port);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string f, type, key;
        if (words >> f >> type >> key && f == field && line[0] != '#') out.push_back(f + " " + type + " " + key);
    }
    return out;
}

// The trailing space in the prefix keeps field "host" from matching lines of "host2". A missing
// file gives an empty list.
std::vector<std::string> KnownHosts::recorded(const std::string& field) {
    std::vector<std::string> out;
    std::istringstream lines(fileops::readFile(path()).value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(field + " ", 0) == 0) out.push_back(line);
    return out;
}

namespace {
// Serializes the read-modify-write of the known_hosts file among threads of this process.
std::mutex gKnownHostsLock;
// "type key" of a known-hosts line.
std::string typeAndKey(const std::string& line) {
    auto space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
}
} // namespace

// Makes sure the existing text ends in a newline, appends each line not yet present, and writes
// the result back in one writeFileAtomically call.
void KnownHosts::record(const std::vector<std::string>& lines) {
    std::lock_guard lock(gKnownHostsLock);
    std::string text = fileops::readFile(path()).value_or("");
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (auto& l : lines)
        if (text.find(l + "\n") == std::string::npos) text += l + "\n";
    fileops::writeFileAtomically(path(), text);
}

// Compares only the type and key, ignoring the host field of each line.
bool KnownHosts::anyMatch(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (auto& x : a)
        for (auto& y : b)
            if (typeAndKey(x) == typeAndKey(y)) return true;
    return false;
}

// An unreadable log gives the fallback.
std::string RcloneService::errorText(const std::string& logPath, const std::string& fallback, bool sftp) {
    auto text = fileops::readFile(logPath);
    if (!text) return fallback;
    return errorTextFromLog(*text, fallback, sftp);
}

// A per-role folder such as rclone/agent under the application support directory. It is created on
// every call, so callers can write into it at once.
std::string RcloneService::workDirectory() const {
    std::string d =
        places::joinPath(places::joinPath(places::applicationSupportDirectory(), "rclone"), rawValue(role_));
    fileops::createDirectories(d);
    return d;
}

// One log per connection id. startWebDAV empties it before each start, and stopBridge deletes it.
std::string RcloneService::logPath(const Uuid& id) const {
    return places::joinPath(workDirectory(), "rclone-" + id.toString() + ".log");
}

// Returns the existing bridge while its process is alive; otherwise it replaces any stale entry
// and starts a new one. Throws RcloneError with a message taken from the log when rclone can't
// start, exits, or doesn't answer within 25 seconds.
Loopback RcloneService::startWebDAV(const MountConnection& c, const std::optional<std::string>& password) {
    {
        std::lock_guard l(mutex_);
        auto it = running_.find(c.id);
        if (it != running_.end() && it->second.process->running()) return it->second.loopback;
    }
    // Clears an entry whose process has exited, so its log and pid registration don't linger.
    stopBridge(c.id);
    auto prog = program();
    if (!prog || !isAvailable()) throw RcloneError{"The bundled rclone engine is missing from the app."};
    auto port = freeLoopbackPort();
    if (!port) throw RcloneError{"Couldn’t reserve a local port for the SFTP bridge."};
    std::optional<std::string> obscured;
    // An absent or empty password leaves RCLONE_SFTP_PASS unset.
    if (password && !password->empty()) obscured = obscure(*password);

    // Trust on first use: a known server must show a recorded key; a new one is checked against
    // the keys just read, which are recorded once the connection works.
    std::string host = trimWhite(c.host);
    // A missing port means 22, both for the lookup and for the scan.
    std::string field = KnownHosts::hostField(host, c.port.value_or(22));
    auto known = KnownHosts::recorded(field);
    auto scanned = KnownHosts::scan(host, c.port.value_or(22));
    std::string hostsFile;
    // Deletes the temporary first-use file whenever the function leaves, by return or by throw. On
    // success its keys have already been copied to the shared file by record.
    struct RemoveFirstUseFile {
        std::string path;
        ~RemoveFirstUseFile() {
            if (!path.empty()) std::remove(path.c_str());
        }
    } firstUse;
    // For a known host, a scan that answered must share a key with the record or no connection is
    // made. A scan that returned nothing doesn't block it, and rclone then checks against the
    // shared file.
    if (!known.empty()) {
        if (!scanned.empty() && !KnownHosts::anyMatch(scanned, known)) {
            systemLog(LogComponent::rclone, "SFTP host key of " + field + " changed — not connecting");
            throw RcloneError{KnownHosts::changedText};
        }
        hostsFile = KnownHosts::path();
    } else if (!scanned.empty()) {
        hostsFile = places::joinPath(workDirectory(), "known_hosts-" + c.id.toString());
        std::string text;
        for (auto& l : scanned) text += l + "\n";
        fileops::writeFileAtomically(hostsFile, text);
        firstUse.path = hostsFile;
    }

    // A fixed user name, and a newly created Uuid as the password on each start, protect the
    // loopback server from other local clients.
    Loopback lb{*port, "/" + volumeName(c), "velmora", Uuid::create().toString()};
    std::string work = workDirectory();
    std::string log = logPath(c.id);
    // Emptying the log means errorText reads only this run's output.
    fileops::writeFileAtomically(log, "");
    auto adapted =
        RcloneCapabilities::installed().adapt(webDAVArguments(lb.port, work, c, lb.baseURL, lb.davUser, lb.davPass));
    adapted.arguments.push_back("--log-file");
    adapted.arguments.push_back(log);
    SpawnOptions o;
    o.environment = adapted.environment;
    // Added after adapt's variables. It points rclone at a config file inside the work folder
    // instead of the user's own.
    o.environment.emplace_back("RCLONE_CONFIG", places::joinPath(work, "rclone.conf"));
    if (!hostsFile.empty()) o.environment.emplace_back("RCLONE_SFTP_KNOWN_HOSTS_FILE", hostsFile);
    o.environment.emplace_back("RCLONE_SFTP_HOST", host);
    if (auto u = trimWhite(c.username); !u.empty()) o.environment.emplace_back("RCLONE_SFTP_USER", u);
    if (obscured) o.environment.emplace_back("RCLONE_SFTP_PASS", *obscured);
    if (c.port) o.environment.emplace_back("RCLONE_SFTP_PORT", std::to_string(*c.port));
    int err = 0;
    auto child = ChildProcess::start(*prog, adapted.arguments, o, &err);
    if (!child) throw RcloneError{std::string("Couldn’t start the SFTP bridge: ") + std::strerror(err)};
    // Registered right away so that reapOrphans skips the new bridge.
    registerOwnRclone(child->pid());
    // Kept so the loop can tell whether the entry still holds this same process after the
    // unique_ptr has moved into running_.
    ChildProcess* proc = child.get();
    {
        std::lock_guard l(mutex_);
        running_[c.id] = Running{std::move(child), lb, log};
    }

    // Ready when a PROPFIND of the base path answers 2xx/3xx.
    std::string creds = base64(lb.davUser + ":" + lb.davPass);
    std::string path = percentEncodePath(lb.baseURL) + "/";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    // Each round gives up after 25 s, and fails at once if the process exited or another call
    // replaced or removed the entry. Otherwise it sends a PROPFIND with a 4-second budget and
    // sleeps 400 ms before retrying.
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            auto text = errorText(log, "The SFTP server didn’t respond in time. Check the address and credentials.");
            stopBridge(c.id);
            throw RcloneError{text};
        }
        bool alive;
        {
            std::lock_guard l(mutex_);
            auto it = running_.find(c.id);
            alive = it != running_.end() && it->second.process.get() == proc && proc->running();
        }
        if (!alive) {
            auto text = errorText(log, "Couldn’t connect to the SFTP server.");
            stopBridge(c.id);
            throw RcloneError{text};
        }
        int st = propfindStatus(lb.port, path, creds, std::chrono::seconds(4));
        if (st >= 200 && st < 400) {
            // First-use keys reach the shared file only after the server has accepted the
            // connection.
            if (known.empty() && !scanned.empty()) {
                KnownHosts::record(scanned);
                systemLog(LogComponent::rclone, "SFTP host key of " + field + " recorded on first connection");
            }
            return lb;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
}

// Takes the entry out under the lock, then stops the process outside it so the wait of up to 3
// seconds before SIGKILL doesn't hold mutex_. A missing id is a no-op.
void RcloneService::stopBridge(const Uuid& id) {
    Running r;
    {
        std::lock_guard l(mutex_);
        auto it = running_.find(id);
        if (it == running_.end()) return;
        r = std::move(it->second);
        running_.erase(it);
    }
    if (r.process->running()) r.process->signal(SIGTERM);
    if (!r.process->wait(std::chrono::seconds(3))) r.process->signal(SIGKILL);
    unregisterOwnRclone(r.process->pid());
    std::remove(r.logPath.c_str());
}

// Collects the ids first, because stopBridge takes mutex_ and erases from running_.
void RcloneService::stopAll() {
    std::vector<Uuid> ids;
    {
        std::lock_guard l(mutex_);
        for (auto& [id, _] : running_) ids.push_back(id);
    }
    for (auto& id : ids) stopBridge(id);
}

bool RcloneService::bridgeRunning(const Uuid& id) {
    std::lock_guard l(mutex_);
    auto it = running_.find(id);
    return it != running_.end() && it->second.process->running();
}

// Gives the tracked pid even if the process has exited; nothing when no entry exists.
std::optional<pid_t> RcloneService::bridgePid(const Uuid& id) {
    std::lock_guard l(mutex_);
    auto it = running_.find(id);
    if (it == running_.end()) return std::nullopt;
    return it->second.process->pid();
}

// Returns pids in ascending order. It takes processes of this user, other than this one, whose
// /proc/<pid>/exe is the same file as prog (same device and inode), so another path to the same
// program still matches. Processes that vanish or can't be read are skipped.
std::vector<pid_t> RcloneService::orphanCandidates(const std::string& workDir, const std::string& prog) {
    std::vector<pid_t> out;
    struct stat progStat {};
    if (stat(prog.c_str(), &progStat) != 0) return out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (auto* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips non-numeric /proc entries such as "self".
        if (!end || *end || pid <= 0 || pid == getpid()) continue;
        std::string base = "/proc/" + std::string(e->d_name);
        struct stat ps {};
        if (stat(base.c_str(), &ps) != 0 || ps.st_uid != getuid()) continue;
        struct stat exe {};
        if (stat((base + "/exe").c_str(), &exe) != 0 || exe.st_dev != progStat.st_dev || exe.st_ino != progStat.st_ino)
            continue;
        auto cmd = fileops::readFile(base + "/cmdline");
        if (!cmd) continue;
        // Our work folder must be one argument, or the start of one (a log file inside it).
        bool ours = false;
        size_t s = 0;
        while (s < cmd->size()) {
            size_t z = cmd->find('\0', s);
            std::string arg = cmd->substr(s, z == std::string::npos ? std::string::npos : z - s);
            if (arg == workDir || arg.rfind(workDir + "/", 0) == 0) ours = true;
            if (z == std::string::npos) break;
            s = z + 1;
        }
        if (ours) out.push_back(pid_t(pid));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Sends SIGTERM to each candidate this process didn't start. It then checks with signal 0 every
// 100 ms, for up to 3 seconds, whether any is still there, and sends SIGKILL to each signalled
// pid. Returns how many were signalled, or 0 when rclone is missing or there was none.
int RcloneService::reapOrphans() {
    auto prog = program();
    if (!prog) return 0;
    auto pids = orphanCandidates(workDirectory(), *prog);
    std::vector<pid_t> signalled;
    for (pid_t p : pids) {
        {
            std::lock_guard l(gOwnLock);
            if (ownPids().count(p)) continue;
        }
        if (kill(p, SIGTERM) == 0) signalled.push_back(p);
    }
    if (signalled.empty()) return 0;
    // Give them a moment, then make sure.
    for (int i = 0; i < 30; ++i) {
        bool any = false;
        for (pid_t p : signalled)
            if (kill(p, 0) == 0) any = true;
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (pid_t p : signalled) kill(p, SIGKILL);
    systemLog(LogComponent::rclone, "reaped " + std::to_string(signalled.size()) + " orphaned " +
                                        std::string(rawValue(role_)) + " server(s)");
    return int(signalled.size());
}

} // namespace velmora::mount
