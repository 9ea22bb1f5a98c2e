import QtQuick
import Velmora.Shell
import Velmora.App

// What the permissions sheet shows until its own screen is built: a plain panel with Done.
Rectangle {
    id: root
    required property AppState appState
    signal closeRequested()

    implicitWidth: 560
    implicitHeight: 320
    radius: 12
    color: Theme.background
    EmptyStateView {
        anchors.fill: parent
        anchors.bottomMargin: 60
        icon: "checkmark.shield"
        title: qsTr("Permissions")
        message: qsTr("Velmora can’t set up its permissions from here yet.")
    }
    PillButtonStyle {
        objectName: "permissionsDone"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 28
        text: qsTr("Done")
        onClicked: root.closeRequested()
    }
}
