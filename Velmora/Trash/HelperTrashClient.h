#pragma once
#include <set>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

namespace velmora {

// What the core needs of the privileged helper's client for items the user can't move himself.
// Implemented by HelperManager (Services); the core never depends on the client's own files.
class HelperTrashClient {
public:
    virtual ~HelperTrashClient() = default;
    // Only a ready helper can act.
    virtual bool isHelperReady() const = 0;
    // Asks the helper to move the paths into the user's Trash; answers the paths it moved. Empty
    // at once when the helper is not ready or `paths` is empty; never throws; resumes exactly once
    // (reply, connection error or time-out).
    virtual QCoro::Task<std::set<std::string>> moveToTrash(std::vector<std::string> paths, double timeoutSeconds) = 0;
};

} // namespace velmora
