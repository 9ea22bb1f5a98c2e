#pragma once
#include <optional>
#include <string>

// Read-only snapshots a contents clone copies from, so a volume in use is copied as it stood at
// one moment. Linux has them on btrfs; other file systems are copied live.
namespace velmora::helper {

inline constexpr const char* kCloneSnapshotPrefix = "us.orlent.Velmora.clone.";

// The prefix, this process's id, "." and a fresh random number.
std::string cloneSnapshotName();
// "No such file or directory (errno 2)".
std::string errnoText(int e);

struct CloneSnapshot {
    std::optional<std::string> path; // the snapshot's folder, at the top of the volume
    std::string reason;              // why there is none
};
// A read-only snapshot of the btrfs volume mounted at `mountPoint`.
CloneSnapshot createCloneSnapshot(const std::string& mountPoint);
// Deletes a snapshot made above; failures are ignored.
void deleteCloneSnapshot(const std::string& path);

} // namespace velmora::helper
