/*
 * Builds each scan's inputs on the main thread (an inventory snapshot, the Library path and, for
 * Smart Scan, the running application ids) and starts the session's scan. The scan lambda captures
 * these values by copy, so the worker thread reads only its own copies.
 */
#include "Velmora/Scan/ScanStarter.h"

#include "Velmora/Inventory/AppInventory.h"
#include "Velmora/Inventory/TextRules.h"
#include "Velmora/Scan/RunningMonitor.h"
#include "Velmora/Scan/ScanText.h"
#include "Velmora/Scan/SmartScan.h"
#include "platform/Places.h"
#include "shared/Identity.h"

namespace velmora {

InventorySnapshot snapshotOf(const AppInventory& inventory) {
    InventorySnapshot s;
    s.knownBundleIDs = inventory.knownBundleIDs();
    s.knownAppNames = inventory.knownAppNames();
    s.knownVendors = inventory.knownVendors();
    s.knownAppGroups = inventory.knownAppGroups();
    s.ownBundleID = text::lowercased(std::string(identity::appBundleIdentifier));
    return s;
}

void ScanStarter::startSmartScan(ScanSession* session, QObject* appState) {
    // Without an inventory, the scan still runs on an empty snapshot.
    auto* inv = appMember<AppInventory>(appState, "inventory");
    if (!session) return;
    InventorySnapshot snapshot = inv ? snapshotOf(*inv) : InventorySnapshot{};
    StringSet runningIDs;
    if (auto* monitor = appMember<RunningMonitor>(appState, "running")) {
        // Refreshed first, so the running list reflects this moment.
        monitor->refresh();
        runningIDs.insert(monitor->running().begin(), monitor->running().end());
    }
    std::string library = places::userLibraryDirectory();
    session->start("Scanning your Mac\u2026", ScanSession::AutoSelect::safe,
                   [library, snapshot, runningIDs] { return collectSmartScanGroups(library, snapshot, runningIDs); });
}

void ScanStarter::startLeftovers(ScanSession* session, QObject* appState) {
    auto* inv = appMember<AppInventory>(appState, "inventory");
    if (!session) return;
    InventorySnapshot snapshot = inv ? snapshotOf(*inv) : InventorySnapshot{};
    std::string library = places::userLibraryDirectory();
    // exceptSensitive ticks results up to caution.
    session->start("Cross-checking your Library against installed apps\u2026", ScanSession::AutoSelect::exceptSensitive,
                   [library, snapshot] { return leftoversPageScan(library, snapshot); });
}

} // namespace velmora
