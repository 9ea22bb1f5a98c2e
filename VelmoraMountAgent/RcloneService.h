#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/Uuid.h"
#include "VelmoraMountAgent/NetworkMount.h"

// rclone as the engine uses it: on-the-fly remotes whose settings and secrets travel in the
// child's environment (passwords in rclone's obscured form), loopback WebDAV bridges for SFTP
// drives, and the readiness and error texts of both.
namespace velmora::mount {

struct RcloneError {
    std::string message;
};

enum class RcloneRole { app, agent };
std::string_view rawValue(RcloneRole role);

using Environment = std::vector<std::pair<std::string, std::string>>;

// A command line adapted to the installed rclone: flags it does not know are dropped (with
// their value), and flags that carry secrets are moved into the environment.
struct AdaptedCommand {
    std::vector<std::string> arguments;
    Environment environment;
};

class RcloneCapabilities {
public:
    // Asks the installed rclone once for the flags it knows.
    static const RcloneCapabilities& installed();
    explicit RcloneCapabilities(std::set<std::string> flags) : flags_(std::move(flags)) {}
    bool knows(const std::string& flag) const { return flags_.count(flag) > 0; }
    AdaptedCommand adapt(const std::vector<std::string>& arguments) const;

private:
    std::set<std::string> flags_;
};

struct Loopback {
    int port = 0;
    std::string baseURL;     // "/" + volume name
    std::string davUser;     // "velmora"
    std::string davPass;     // fresh for every start
    std::string url() const; // http://127.0.0.1:port/baseURL/ (path percent-encoded)
};

// SFTP host keys, trusted on first use: Velmora's own known-hosts file (OpenSSH's format), which
// the bridge hands to rclone. The first successful connection records the keys ssh-keyscan read
// from the server; later connections must find one of them again.
struct KnownHosts {
    static constexpr const char* changedText =
        "The SFTP server’s identity (its host key) has changed since Velmora first connected to it. Someone "
        "could be intercepting the connection; if the server was reinstalled, remove its line from Velmora’s "
        "known_hosts file.";
    static std::string path(); // Application Support/known_hosts
    // How the file names a server: "host", or "[host]:port" off port 22.
    static std::string hostField(const std::string& host, int port);
    // The server's keys as "field type key" lines; none when it can't be read.
    static std::vector<std::string> scan(const std::string& host, int port);
    // The recorded lines for that field.
    static std::vector<std::string> recorded(const std::string& field);
    static void record(const std::vector<std::string>& lines);
    // Whether a line of `a` has the type and key of a line of `b`.
    static bool anyMatch(const std::vector<std::string>& a, const std::vector<std::string>& b);
};

class RcloneService {
public:
    explicit RcloneService(RcloneRole role);
    ~RcloneService();

    static std::optional<std::string> program();
    static bool isAvailable();
    static std::optional<int> freeLoopbackPort();
    static std::string volumeName(const MountConnection& c);
    // The bridge server's command line as designed (before adaptation).
    static std::vector<std::string> webDAVArguments(int port, const std::string& workDir, const MountConnection& c,
                                                    const std::string& basePath, const std::string& user,
                                                    const std::string& password);
    // rclone's obscured form of a password, made by "rclone obscure -" reading standard input.
    static std::string obscure(const std::string& password); // throws RcloneError
    // The user text for a failed start, from the rclone log: known causes first, then the last
    // error line, else `fallback`. `sftp` picks the SFTP wording of an authentication failure.
    static std::string errorText(const std::string& logPath, const std::string& fallback, bool sftp = true);
    static std::string errorTextFromLog(const std::string& log, const std::string& fallback, bool sftp = true);

    RcloneRole role() const { return role_; }
    // $XDG_DATA_HOME/Velmora/rclone/<role>, made on every call; every rclone of this role names
    // it on its command line.
    std::string workDirectory() const;
    std::string logPath(const Uuid& id) const;

    // Starts (or reuses) the loopback WebDAV bridge of an SFTP drive and waits until it answers.
    Loopback startWebDAV(const MountConnection& c, const std::optional<std::string>& password); // throws RcloneError
    void stopBridge(const Uuid& id);
    void stopAll();
    bool bridgeRunning(const Uuid& id);
    std::optional<pid_t> bridgePid(const Uuid& id);

    // Ends rclone processes left by an earlier run of this role: same uid, the rclone program,
    // this role's work folder on the command line, and not one of ours. Answers how many.
    int reapOrphans();
    static std::vector<pid_t> orphanCandidates(const std::string& workDir, const std::string& program);

private:
    struct Running {
        std::unique_ptr<ChildProcess> process;
        Loopback loopback;
        std::string logPath;
    };
    RcloneRole role_;
    std::mutex mutex_;
    std::map<Uuid, Running> running_;
};

// Known processes of this process's rclone children (mount and bridge), spared by reaping.
void registerOwnRclone(pid_t pid);
void unregisterOwnRclone(pid_t pid);

} // namespace velmora::mount
