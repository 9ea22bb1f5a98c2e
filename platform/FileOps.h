#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "platform/Clock.h"

namespace velmora::fileops {

enum class MoveStatus { moved, destinationExists, crossDevice, sourceMissing, failed };

struct MoveResult {
    MoveStatus status = MoveStatus::failed;
    int error = 0; // errno of the failed call
    bool ok() const { return status == MoveStatus::moved; }
};

// Renames without ever replacing what is at `to` (renameat2 RENAME_NOREPLACE). A move across file
// systems is reported as crossDevice and left to the caller.
MoveResult moveNoReplace(const std::string& from, const std::string& to);

// Writes `data` to `path` atomically (temp file in the same folder, fsync, rename over, fsync of the
// folder), so a crash leaves the old or the new file. Saves of one path are serialised and the
// newest request wins: a save that started earlier never lands after a later one. Temporaries
// that earlier saves of the path left behind when they were killed are removed first.
bool writeFileAtomically(const std::string& path, std::string_view data, std::string* error = nullptr);
// Writes all of `data` to `fd`, retrying EINTR; false with errno set on failure.
bool writeAll(int fd, std::string_view data);
// Like writeFileAtomically above, the content written piece by piece by `write` to the temporary's descriptor; it
// answers false (errno set) to give up, which leaves the old file in place.
bool writeFileAtomically(const std::string& path, const std::function<bool(int fd)>& write,
                         std::string* error = nullptr);

// The whole content of a regular file, or nothing when it is missing, unreadable or not a regular
// file (a FIFO or device at the path is never waited for).
std::optional<std::string> readFile(const std::string& path);
// The lines (trailing blanks cut, empty ones left out) of a configuration file that only root can
// have written: a regular file owned by root, not writable by group or others, read without
// following a link. Anything else reads as no lines.
std::vector<std::string> readRootOwnedLines(const std::string& path);

bool exists(const std::string& path);         // follows links
bool existsNoFollow(const std::string& path); // the entry itself, links included
bool isDirectory(const std::string& path);    // follows links
bool createDirectories(const std::string& path);
// openat2 refusing every symbolic link on the way, the last component included; with `beneath`,
// the path may not leave `dirfd` either. −1 (errno set) on failure.
int openNoLinks(int dirfd, const std::string& path, uint64_t flags, bool beneath = false);

// Renames an unreadable state file aside as "<name>.unreadable-<date>" (never overwriting) and
// answers the new path.
std::optional<std::string> setAsideUnreadable(const std::string& path, Date when = Clock::shared().now());

} // namespace velmora::fileops
