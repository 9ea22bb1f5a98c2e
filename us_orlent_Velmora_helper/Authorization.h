#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

#include "us_orlent_Velmora_helper/TrashOps.h"

// Who may ask the helper for what. The peer check can't stop code injected into a trusted
// program, so every operation is decided on the caller's uid (from the kernel, at connect time):
// the helper does what that user could do alone, plus what an administrator may ask for.
namespace velmora::helper {

// Root, or a member of the group sudo or wheel — read from the group database at each call.
bool isAdministrator(const Peer& caller);

// Operations for administrators only.
enum class AdminAction { writeImage, cloneDisk, copyDiskContents, repairDisk, eraseDisk, switchSystemJob };
bool mayPerform(const Peer& caller, AdminAction action);
// The sentence that refuses `action` to anyone else.
std::string administratorOnlyText(AdminAction action);

// What the helper reads of a process before acting on it.
struct ProcessFacts {
    pid_t pid = 0;
    uid_t realUid = uid_t(-1), effectiveUid = uid_t(-1), savedUid = uid_t(-1);
    std::optional<uid_t> loginUid; // the user of the login session it runs in, if any
    bool kernelThread = false;
    std::string executable; // "" when it can't be read
};
std::optional<ProcessFacts> processFacts(pid_t pid);

enum class ProcessAction {
    signal,        // SIGTERM, SIGKILL
    renice,        // a nice value of 0 or more
    raisePriority, // a nice value below 0
    readFigures,   // memory and processor time
};

enum class Verdict {
    allowed,
    critical,     // nobody may act on it through the helper
    notPermitted, // the caller is neither its owner (for this action) nor an administrator
};

// pid 0 and 1, kernel threads, unreadable executables, the helper itself, the service launcher,
// the display manager, and processes of a login session that is neither the caller's user's nor
// the caller's own.
bool isSystemCritical(const Peer& caller, const ProcessFacts& target);

// The one rule for processes. The caller may act alone as kill(2) and setpriority(2) would let
// it: signals when its uid is the target's real or saved uid, a nice value of 0 or more when it
// is the target's real or effective uid, figures when it is all three. A nice value below 0 and
// other users' processes need an administrator (`administrator`: isAdministrator(caller), asked
// once per request).
Verdict authorizeProcess(const Peer& caller, bool administrator, ProcessAction action, const ProcessFacts& target);

} // namespace velmora::helper
