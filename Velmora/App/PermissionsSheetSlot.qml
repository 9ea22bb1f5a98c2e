pragma ComponentBehavior: Bound

import QtQuick
import Velmora.App

// The permissions sheet: the screen the router names, or a plain panel with a Done button until
// that screen is built. Either gets `appState` and `controller` as required properties and closes
// itself with controller.dismissPermissions(), which sets the sheet's presented state to false.
Loader {
    id: root
    required property AppState appState
    required property ContentController controller

    Component.onCompleted: {
        const url = root.controller.permissionsSheetSource()
        root.setSource(url.toString().length > 0 ? url : "qrc:/Velmora/App/PermissionsFallback.qml",
                       { "appState": root.appState, "controller": root.controller })
    }
}
