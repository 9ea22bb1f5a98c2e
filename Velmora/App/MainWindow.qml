import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell
import Velmora.App

// The main window "main".
ApplicationWindow {
    id: window
    required property AppState appState
    required property ContentController controller

    objectName: "main"
    title: qsTr("Velmora")
    width: 1120
    height: 720
    minimumWidth: 1000
    minimumHeight: 660
    color: Theme.background

    Shortcut {
        sequence: "Ctrl+,"
        context: Qt.ApplicationShortcut
        onActivated: window.appState.showSettings("")
    }

    ContentView {
        anchors.fill: parent
        appState: window.appState
        controller: window.controller
    }
}
