import QtQuick
import Velmora.Shell

// One tab of the settings window's tab bar: a symbol over its label, tinted when selected.
Item {
    id: root
    property string symbol
    property string label
    property bool selected: false
    signal pressed()

    implicitWidth: Math.max(76, title.implicitWidth + 20)
    implicitHeight: 52
    Accessible.role: Accessible.PageTab
    Accessible.name: root.label
    Accessible.selected: root.selected

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: root.selected ? Theme.raised : (mouse.containsMouse ? Qt.rgba(1, 1, 1, 0.04) : "transparent")
    }
    Column {
        anchors.centerIn: parent
        spacing: 3
        SymbolImage {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: root.symbol
            pointSize: 15
            tint: root.selected ? Theme.accent : Theme.textSecondary
        }
        VText {
            id: title
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.label
            pointSize: 11
            font.weight: Font.Medium
            color: root.selected ? Theme.textPrimary : Theme.textSecondary
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.pressed()
    }
}
