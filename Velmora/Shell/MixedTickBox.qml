import QtQuick
import Velmora.Shell

// A tick box that can be half ticked: `tick` 0 none, 1 mixed, 2 all.
Item {
    id: root
    property int tick: 0
    property real side: 15
    signal toggled()

    implicitWidth: side + 6
    implicitHeight: side + 6
    Accessible.role: Accessible.CheckBox
    Accessible.checked: root.tick === 2

    Rectangle {
        anchors.centerIn: parent
        width: root.side
        height: root.side
        radius: 4
        color: root.tick > 0 ? Theme.accent : "transparent"
        border.width: root.tick > 0 ? 0 : 1.5
        border.color: Theme.textTertiary
        VText {
            anchors.centerIn: parent
            visible: root.tick > 0
            text: root.tick === 2 ? "\u2713" : "\u2013"
            pointSize: root.side - 3
            font.weight: Font.Bold
            color: "white"
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.toggled()
    }
}
