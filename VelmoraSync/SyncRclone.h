#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraSync/SyncModel.h"
#include "platform/Process.h"

// rclone as the sync engine uses it: the command lines of bisync and copy runs, adapted to the
// installed rclone; the run process with its JSON log, progress and outcome; set-asides.
namespace velmora::sync {

inline constexpr const char* kSetAsideSuffix = ".velmora-old";
inline constexpr const char* kPartialSuffix = ".velmora-part";
inline constexpr const char* kConflictSuffix = "velmora-old";

// Where engine lines go (the mount agent's engine log); tests collect them.
using LogSink = std::function<void(const std::string&)>;

// One rclone command line.
struct Invocation {
    std::string binary;
    std::vector<std::string> arguments;
    bool operator==(const Invocation&) const = default;
};

// The flags the installed rclone knows, per command. Command lines are built as designed and then
// adapted: flags this rclone lacks are dropped with their value; the engine does their work.
class RcloneFlags {
public:
    // One probe of the installed rclone (help flags, bisync and copy help), kept for the process.
    static const RcloneFlags& installed(const std::string& rclone);
    RcloneFlags(std::set<std::string> global, std::map<std::string, std::set<std::string>> perCommand)
        : global_(std::move(global)), perCommand_(std::move(perCommand)) {}
    bool knows(const std::string& command, const std::string& flag) const;
    // The command line the installed rclone can run. Bisync's --suffix is dropped too: its renames
    // would replace earlier set-asides; the engine sets files aside itself before the run.
    std::vector<std::string> adapt(const std::vector<std::string>& arguments) const;
    // Flags of rclone 1.60, for tests and when the probe finds nothing.
    static RcloneFlags debian160();

private:
    std::set<std::string> global_;
    std::map<std::string, std::set<std::string>> perCommand_;
};

// The environment every sync rclone runs in: nothing inherited but HOME, TMPDIR and PATH, and a
// configuration file of ours that need not exist.
SpawnOptions rcloneSpawnOptions(const std::string& supportFolder);

std::string workFolder(const std::string& supportFolder, const Uuid& id);
std::vector<std::string> excludeArguments(const SyncJob& job);
std::string escapeGlob(const std::string& name);
bool hasBisyncListing(const std::string& supportFolder, const Uuid& id);

// The command line of a run as designed (not yet adapted). `files` is given for one-way runs; their
// list file is written into `workFolder`. None when there is no rclone.
std::optional<Invocation> makeInvocation(const std::optional<std::string>& rclone, const SyncJob& job,
                                         const std::string& remotePath, bool resync,
                                         const std::optional<std::vector<std::string>>& files,
                                         const std::string& workFolder);

// The handle of one active run, shared between the engine and the run's worker.
class RunHandle {
public:
    bool attach(ChildProcess* process); // false when already cancelled
    void detach();
    void cancel(); // sets the flag and sends SIGTERM to a running process
    bool cancelled() const;
    void publish(SyncProgress progress);
    std::optional<SyncProgress> latest() const;
    // Cancelled with the run: ends the planner's listings and hashing at once.
    const CancellationToken& token() const { return token_; }

private:
    CancellationToken token_;
    mutable std::mutex lock_;
    ChildProcess* process_ = nullptr;
    bool cancelled_ = false;
    std::optional<SyncProgress> latest_;
};

struct RcloneRunTally {
    std::string firstPlainLine, firstErrorPrefixedLine;
    int64_t transfers = 0, errors = 0, renames = 0, deletes = 0;
    std::vector<std::string> conflicts;     // "The winner is" objects
    std::vector<std::string> changedOnBoth; // bisync's "New or changed in both paths" files
    std::optional<double> clockSkew;
    std::string lastError;
};

void handleLogLine(const std::string& line, RcloneRunTally& tally, RunHandle& handle);
SyncProgress parseStats(const Json& stats);
// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossyUtf8(std::string_view bytes);
std::string stripEscapes(const std::string& text);
std::optional<double> parseDuration(const std::string& text);

struct RunOptions {
    std::string supportFolder;
    std::chrono::milliseconds killGrace{5000}; // between SIGTERM and SIGKILL after a cancel
    int64_t renamesBefore = 0;                 // files the engine set aside for this run before rclone started
    LogSink log;
    RcloneRunTally* tally = nullptr; // receives what the log told
};

// Runs rclone to its end and turns what it logged into an outcome (duration left at 0).
SyncOutcome runRclone(const Invocation& invocation, RunHandle& handle, const RunOptions& options);

// The outcome of an rclone run that ended with exit status `code` (-1: by a signal) after logging
// `tally`; `renamesBefore` counts the files the engine set aside for it.
SyncOutcome outcomeOfRun(int code, const RcloneRunTally& tally, int64_t renamesBefore, const LogSink& log);

// report.pdf → report.velmora-old.pdf; Makefile → Makefile.velmora-old.
std::string setAsideName(const std::string& fileName);
// The set-aside path for `path` that is still free: the plain name, then ".2", ".3" … after the
// suffix (report.velmora-old.2.pdf), so an earlier set-aside is never replaced.
std::string freeSetAsidePath(const std::string& path);
// Moves each file (relative to `root`) aside in its own folder; answers how many moved.
int64_t setAside(const std::vector<std::string>& paths, const std::string& root, RunHandle& handle, const LogSink& log);

} // namespace velmora::sync
