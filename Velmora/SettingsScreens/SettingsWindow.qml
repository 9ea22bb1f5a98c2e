import QtQuick
import Velmora.Shell
import Velmora.App

// The settings window "settings": a fixed 560 × 420 window holding the tabs, and the permissions
// setup sheet as a window of its own over it while it is up.
Window {
    id: window
    required property AppState appState
    required property UpdateManager updater
    required property SettingsRouter router
    required property SettingsController controller

    objectName: "settings"
    title: qsTr("Velmora Settings")
    width: 560
    height: 420
    minimumWidth: 560
    maximumWidth: 560
    minimumHeight: 420
    maximumHeight: 420
    color: Theme.background

    SettingsView {
        anchors.fill: parent
        appState: window.appState
        updater: window.updater
        router: window.router
        controller: window.controller
        onShowPermissions: sheet.show()
    }

    Window {
        id: sheet
        objectName: "permissionsSheet"
        transientParent: window
        modality: Qt.WindowModal
        flags: Qt.Dialog
        title: qsTr("Permissions")
        width: 620
        height: 640
        minimumWidth: 620
        maximumWidth: 620
        minimumHeight: 640
        maximumHeight: 640
        color: Theme.background

        PermissionsSetupView {
            anchors.fill: parent
            appState: window.appState
            shown: sheet.visible
            onCloseRequested: sheet.close()
        }
    }
}
