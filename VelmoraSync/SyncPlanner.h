#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "VelmoraSync/SyncRclone.h"

// One-way planning: both folders listed with rclone, every file fingerprinted by SHA-256 (read
// again only when its size or modification time changed), and compared by content.
namespace velmora::sync {

struct FileFingerprint {
    int64_t size = 0;
    std::string modTime;
    std::string sha256;
    bool operator==(const FileFingerprint&) const = default;
};

struct FingerprintIndex {
    std::unordered_map<std::string, FileFingerprint> local, remote;
    bool operator==(const FingerprintIndex&) const = default;

    static std::string path(const Uuid& rule, const std::string& dataFolder);
    static FingerprintIndex load(const Uuid& rule, const std::string& dataFolder);
    static void save(const FingerprintIndex& index, const Uuid& rule, const std::string& dataFolder);
    static void remove(const Uuid& rule, const std::string& dataFolder);
};

namespace planner {

struct Entry {
    int64_t size = -1;
    std::string modTime;
};
using Listing = std::unordered_map<std::string, Entry>;

struct Captured {
    int status = -1;
    std::string output;
    std::string errorText;
    bool wasSignalled = false;
};

struct PlanError : std::runtime_error {
    enum class Kind { listFailed, hashFailed, rcloneMissing, interrupted } kind;
    std::string detail;
    PlanError(Kind k, std::string d = {});
    std::string description() const { return what(); }
};

struct Plan {
    std::vector<std::string> transfers, extras;
    std::vector<std::string> skipped; // names with a line break, which the list files can't carry
    int64_t rehashed = 0;
    int64_t compared = 0;
};

using Progress = std::function<void(const std::string& note, int64_t done, int64_t total)>;

struct PlanRequest {
    std::string rclone;
    std::string sourceRoot, destinationRoot;
    std::vector<std::string> filterArguments;
    bool sourceIsRemote = false;
    std::string scratchFolder;
    std::string supportFolder;           // the rclone configuration's folder
    std::optional<std::string> onlyName; // a single-file rule: only this name is planned
};

// Throws PlanError (or std::runtime_error when a hash list can't be written); answers the empty
// plan when the handle was cancelled at a checkpoint.
Plan plan(const PlanRequest& request, FingerprintIndex& index, const Progress& progress, RunHandle& handle);
Listing listing(const PlanRequest& request, const std::string& root, const CancellationToken& cancel = {});
// Runs rclone to its end; a cancelled token ends it (SIGTERM, then SIGKILL), which counts as a signal.
Captured capture(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::string& supportFolder, const CancellationToken& cancel = {});
std::string cleanErrorLine(const std::string& line);

} // namespace planner
} // namespace velmora::sync
