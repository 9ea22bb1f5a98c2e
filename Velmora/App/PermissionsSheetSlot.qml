pragma ComponentBehavior: Bound

import QtQuick
import Velmora.App

// The permissions sheet: the screen the router names, or a plain panel with a Done button until
// that screen is built. Either gets `appState` as a required property and asks to be closed with
// its closeRequested() signal, which sets the sheet's presented state to false.
Loader {
    id: root
    required property AppState appState
    required property ContentController controller

    Component.onCompleted: {
        const url = root.controller.permissionsSheetSource()
        root.setSource(url.toString().length > 0 ? url : "qrc:/Velmora/App/PermissionsFallback.qml",
                       { "appState": root.appState })
    }
    Connections {
        target: root.item
        ignoreUnknownSignals: true
        function onCloseRequested() { root.controller.dismissPermissions() }
    }
}
