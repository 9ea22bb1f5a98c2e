#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "Velmora/Core/ScanModels.h"
#include "Velmora/System/StartupItem.h"

namespace velmora {

class AuditLog;
class HelperManager;

// What uninstalling one application moves to the Trash: the "Application" group with the bundle,
// then "Leftover Data" with what it left in the Library folder, largest first (when there is any).
// Blocking; runs off the main thread.
std::vector<ScanGroup> buildUninstallGroups(const std::string& appPath, const std::string& library,
                                            const std::optional<std::string>& bundleID, const std::string& name);

// The review page's sentence for a plan of `itemCount` items and `startupCount` startup items.
std::string uninstallSummary(int itemCount, int startupCount);

// The startup items of the application, from a quick scan of the launchd property lists. Blocking.
std::vector<StartupItem> appStartupItems(const std::string& appPath, const std::optional<std::string>& bundleID,
                                         const std::string& library, uint32_t uid);

// Before the removal: each item is switched off, and its property list (when it has one) goes to the
// Trash under "Login Items". Outcomes are not looked at. Main thread.
QCoro::Task<void> switchOffAppStartupItems(std::vector<StartupItem> items, uint32_t uid, AuditLog* audit,
                                           HelperManager* helper);

} // namespace velmora
