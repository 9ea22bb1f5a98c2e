import QtQuick
import Velmora.Shell
import Velmora.App

// An application's picture: its own icon when `iconPath` leads to one, else a rounded tile with
// its initial, tinted by its name so that neighbours differ.
Item {
    id: root
    property string name
    property string iconPath
    property bool dimmed: false
    property real side: 40
    readonly property bool hasIcon: icon.loaded

    readonly property var palette: ["#5b7cfa", "#3fb68b", "#e0a030", "#c75bd6", "#e0605a", "#3fa7d6", "#8a7cf0"]
    readonly property int hash: {
        let h = 0
        for (let i = 0; i < root.name.length; i++) h = (h * 31 + root.name.charCodeAt(i)) % 9973
        return h
    }

    implicitWidth: side
    implicitHeight: side
    opacity: root.dimmed ? 0.45 : 1

    Rectangle {
        anchors.fill: parent
        visible: !icon.loaded
        radius: root.side * 0.24
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.lighter(root.palette[root.hash % root.palette.length], 1.25) }
            GradientStop { position: 1; color: root.palette[root.hash % root.palette.length] }
        }
        VText {
            anchors.centerIn: parent
            text: root.name.length > 0 ? root.name.charAt(0).toUpperCase() : "?"
            pointSize: root.side * 0.46
            font.weight: Font.Bold
            color: "white"
        }
    }
    AppIcon {
        id: icon
        objectName: "appIcon"
        anchors.fill: parent
        path: root.iconPath
        pixels: Math.ceil(root.side * 2)
    }
}
