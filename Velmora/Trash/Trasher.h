#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "Velmora/Core/ScanModels.h"

namespace velmora {

class AuditLog;
class HelperTrashClient;

// The outcome of one move to the Trash.
struct TrashResult {
    int64_t freed = 0;
    std::vector<std::pair<std::string, std::string>> failed; // (path, reason sentence), input order
    std::vector<ScanItem> succeeded;
    std::map<std::string, std::string> trashedURLs; // path before the move -> path in a Trash
};

// Moves the items to the Trash, trying each mechanism on what the previous ones left: the Trash of
// the item's volume, the privileged helper (when given), application bundles again, the desktop's
// own recycle, and a plain move into the user's Trash. Never throws; every item left in place has
// a reason sentence. Runs on the calling (main) thread; file work runs on worker threads.
QCoro::Task<TrashResult> trashItems(std::vector<ScanItem> items, HelperTrashClient* helper);

// trashItems, then one activity-log entry per item under `feature`.
QCoro::Task<TrashResult> trashItemsAndRecord(std::vector<ScanItem> items, std::string feature, AuditLog& log,
                                             HelperTrashClient* helper);

// An application bundle guarded by the "App Management" permission.
bool needsAppManagement(const std::string& path);

// The sentence that tells the user why an item stayed and what to do.
std::string trashFailureReason(const std::string& path, const std::string& systemError, bool helperReady);

// The platform's own "move to the Trash" for one item: into the trash of its volume, with its
// .trashinfo. Answers the new path, or the system's error text.
struct TrashItemOutcome {
    std::optional<std::string> location;
    std::string error;
    bool ok() const { return location.has_value(); }
};
TrashItemOutcome trashItem(const std::string& path);

// The desktop's recycle (`gio trash`, when installed): the moved paths with their place in a Trash
// when it can be found.
QCoro::Task<std::map<std::string, std::optional<std::string>>> recycle(std::vector<std::string> paths);

// A plain move into the user's own Trash, whatever volume the item is on (copied across volumes),
// under a free name: "report.pdf", "report 1.pdf", … Answers each moved path with its destination.
std::map<std::string, std::string> moveIntoUserTrash(const std::vector<std::string>& paths);

// Copies an item (links as links) to `destination`, which must not exist, then removes the source.
// Answers 0 once the copy is complete (the source may remain if it could not all be removed),
// EEXIST when the destination is taken, EXDEV for a folder that holds another mounted file system,
// or another errno (nothing is left at the destination).
int moveAcrossVolumes(const std::string& source, const std::string& destination);

} // namespace velmora
