/*
 * Builds the pieces of an uninstall plan, for one application. buildUninstallGroups lists what
 * moves to the Trash. uninstallSummary words the plan for the review page. appStartupItems finds
 * the app's launchd entries. switchOffAppStartupItems turns those entries off before anything is
 * removed.
 */
#include "Velmora/Uninstaller/UninstallPlan.h"

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Inventory/CodeSigning.h"
#include "Velmora/Inventory/RelatedFiles.h"
#include "Velmora/Inventory/StrandedFolders.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/System/StartupItemScanner.h"
#include "Velmora/System/StartupSwitches.h"

namespace velmora {

std::vector<ScanGroup> buildUninstallGroups(const std::string& appPath, const std::string& library,
                                            const std::optional<std::string>& bundleID, const std::string& name) {
    std::vector<ScanGroup> groups;
    // The bundle is always the first group's only item. Its size comes from allocatedSize, and it
    // is marked caution rather than safe.
    ScanItem bundle;
    bundle.path = appPath;
    bundle.size = allocatedSize(appPath);
    bundle.risk = RiskLevel::caution;
    bundle.detail = "The app";
    groups.push_back(ScanGroup{.title = "Application", .systemImage = "app.badge.checkmark", .items = {bundle}});
    // The signing team identifier is passed with the bundle ID and name, so relatedFilesForApp has
    // more than one way to tie Library files to this app.
    auto team = signingTeamIdentifier(appPath);
    auto leftovers = relatedFilesForApp(library, bundleID, name, team);
    // An empty "Leftover Data" group is never added, so the plan can hold just the Application
    // group.
    if (!leftovers.empty())
        groups.push_back(
            ScanGroup{.title = "Leftover Data", .systemImage = "archivebox", .items = std::move(leftovers)});
    return groups;
}

std::string uninstallSummary(int itemCount, int startupCount) {
    std::string s;
    // itemCount includes the bundle. For example, 3 items and 1 startup item give "This removes
    // the app plus 2 leftover files it left in your Library. 1 startup item gets switched off
    // too." plus the Trash sentence.
    if (itemCount > 1) {
        int left = itemCount - 1;
        s = "This removes the app plus " + std::to_string(left) + " leftover file" + (left == 1 ? "" : "s") +
            " it left in your Library.";
    } else {
        s = "This removes the app.";
    }
    if (startupCount > 0)
        s += " " + std::to_string(startupCount) + " startup item" + (startupCount == 1 ? "" : "s") + " get" +
             (startupCount == 1 ? "s" : "") + " switched off too.";
    return s + " Everything goes to the Trash — nothing is deleted for good.";
}

std::vector<StartupItem> appStartupItems(const std::string& appPath, const std::optional<std::string>& bundleID,
                                         const std::string& library, uint32_t uid) {
    // The scan covers all launchd lists, and itemsForApp then keeps only those tied to this bundle
    // path or identifier.
    auto scan = StartupItemScanner::scan(library, uid, false);
    return StartupItemScanner::itemsForApp(appPath, bundleID, scan.items);
}

QCoro::Task<void> switchOffAppStartupItems(std::vector<StartupItem> items, uint32_t uid, AuditLog* audit,
                                           HelperManager* helper) {
    // Items are handled one at a time, each call awaited before the next. recordStrandedFolder
    // runs for every item before it is switched off.
    for (auto& item : items) {
        recordStrandedFolder(item.detail, item.name);
        co_await setStartupItemEnabled(item, false, uid, helper);
        bool plist = item.removal.kind == StartupRemoval::Kind::trashPlist ||
                     item.removal.kind == StartupRemoval::Kind::trashPlistAsRoot;
        // Only items whose removal is a trashPlist kind lose their property list. With no audit
        // log, items are switched off but nothing goes to the Trash.
        if (plist && audit) co_await removeStartupItem(item, uid, *audit, helper);
    }
}

} // namespace velmora
