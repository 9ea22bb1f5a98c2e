#pragma once
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "Velmora/Scan/LeftoverFinder.h"
#include "Velmora/Scan/ScanSession.h"

namespace velmora {

class AppInventory;

// The inventory's sets as they are now, and this app's own identifier in lower case.
InventorySnapshot snapshotOf(const AppInventory& inventory);

// Starts the scans of the screens, each on a snapshot taken now on the main thread.
class ScanStarter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // Smart Scan: junk and leftovers of the user's Library, safe items ticked, with the app
    // state's inventory and running applications.
    Q_INVOKABLE void startSmartScan(velmora::ScanSession* session, QObject* appState);
    // The leftovers screen: stranded folders and the finder's groups, ticked up to caution.
    Q_INVOKABLE void startLeftovers(velmora::ScanSession* session, QObject* appState);
};

} // namespace velmora
