import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell

// A small square button of a process row: its symbol in `tint`, or in the accent colour on an
// accent-tinted square while `active`.
Item {
    id: control
    property string system
    property string help
    property color tint: Theme.textSecondary
    property bool active: false
    signal activated()

    implicitWidth: 24
    implicitHeight: 22
    Accessible.role: Accessible.Button
    Accessible.name: help
    Accessible.onPressAction: control.activated()

    Rectangle {
        anchors.fill: parent
        radius: 6
        color: control.active ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.16) : Theme.well
        opacity: mouse.pressed ? 0.7 : 1
    }
    SymbolImage {
        anchors.centerIn: parent
        symbol: control.system
        pointSize: 11
        tint: control.active ? Theme.accent : control.tint
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: control.activated()
    }
    ToolTip.visible: mouse.containsMouse && help.length > 0
    ToolTip.delay: 700
    ToolTip.text: help
}
