#include "Velmora/App/ScreenTable.h"

namespace velmora {

// The one place that says which screen each section shows. A subsystem adds its screen by
// building a QML module (for instance URI Velmora.Scan with DashboardView.qml, so the file is at
// "qrc:/Velmora/Scan/DashboardView.qml"), linking it into the app in Velmora/App/CMakeLists.txt
// (VELMORA_SCREEN_MODULES) and naming the file here. Every screen declares
// `required property AppState appState` (import Velmora.App), which the router sets.
QUrl screenSource(Destination d) {
    switch (d) {
    case Destination::dashboard: return QUrl("qrc:/Velmora/Scan/DashboardView.qml");
    case Destination::diskUsage: return QUrl("qrc:/Velmora/UsageScreens/DiskUsageView.qml");
    case Destination::memoryUsage: return QUrl("qrc:/Velmora/UsageScreens/MemoryUsageView.qml");
    case Destination::uninstaller: return QUrl(QStringLiteral("qrc:/Velmora/Uninstaller/UninstallerView.qml"));
    case Destination::duplicates: return QUrl(QStringLiteral("qrc:/Velmora/DuplicatesScreens/DuplicatesView.qml"));
    case Destination::leftovers: return QUrl("qrc:/Velmora/Scan/LeftoversView.qml");
    case Destination::browsers: return QUrl(QStringLiteral("qrc:/Velmora/Cleaners/BrowserPrivacyView.qml"));
    case Destination::chats: return QUrl(QStringLiteral("qrc:/Velmora/Cleaners/ChatSweepView.qml"));
    case Destination::loginItems: return QUrl(QStringLiteral("qrc:/Velmora/SystemScreens/LoginItemsView.qml"));
    case Destination::webExtensions: return QUrl(QStringLiteral("qrc:/Velmora/Cleaners/WebExtensionsView.qml"));
    case Destination::maintenance: return QUrl(QStringLiteral("qrc:/Velmora/SystemScreens/MaintenanceView.qml"));
    case Destination::diskImaging: return QUrl(QStringLiteral("qrc:/Velmora/DriveTools/DiskImagingView.qml"));
    case Destination::diskMount: return QUrl(QStringLiteral("qrc:/Velmora/DrivesScreens/DiskMountView.qml"));
    case Destination::fileSync: return QUrl(QStringLiteral("qrc:/Velmora/DrivesScreens/FileSyncView.qml"));
    case Destination::firstAid: return QUrl(QStringLiteral("qrc:/Velmora/DriveTools/FirstAidView.qml"));
    case Destination::auditLog: return QUrl(QStringLiteral("qrc:/Velmora/SystemScreens/AuditLogView.qml"));
    }
    return {};
}

QUrl permissionsSheetSource() { return QUrl(QStringLiteral("qrc:/Velmora/SettingsScreens/PermissionsSetupView.qml")); }

} // namespace velmora
