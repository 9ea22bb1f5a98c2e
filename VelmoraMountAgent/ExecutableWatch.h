#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::mount {

// What identifies the file an executable was started from.
struct ExecutableIdentity {
    int64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    bool operator==(const ExecutableIdentity&) const = default;
    // The file's status, following links; none when it can't be read.
    static std::optional<ExecutableIdentity> read(const std::string& path);
};

// SHA-256 of the file's bytes (32 bytes); none when it can't be read. Stands in for the code
// signature's hash: the same program saved again hashes the same.
std::optional<std::string> executableContentHash(const std::string& path);

// Tells whether the file the agent was started from is still the same program. Made once at
// start-up; the agent only reports the answer.
class ExecutableWatch {
public:
    // The running executable (/proc/self/exe); none (and a log line) when it can't be identified.
    static std::unique_ptr<ExecutableWatch> forRunningExecutable();
    // The file at `path` as it is now; none when its status can't be read.
    static std::unique_ptr<ExecutableWatch> forPath(const std::string& path);

    // True when the file is unchanged, carries the same bytes, or can't be read at all.
    bool isCurrent() const;
    const std::string& path() const { return path_; }

private:
    ExecutableWatch() = default;
    std::string path_;
    ExecutableIdentity baseline_;
    std::optional<std::string> baselineHash_;
};

} // namespace velmora::mount
