import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell

// A square button showing one symbol; `help` is its tooltip, `clicked` is emitted when pressed.
Item {
    id: control
    property string system
    property string help
    property color tint: Theme.textSecondary
    signal clicked()

    implicitWidth: 30
    implicitHeight: 30
    Accessible.role: Accessible.Button
    Accessible.name: help
    Accessible.onPressAction: control.press()

    function press() {
        control.clicked()
    }

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Theme.well
        opacity: mouse.pressed ? 0.7 : 1
    }
    SymbolImage {
        anchors.centerIn: parent
        symbol: control.system
        pointSize: 13
        tint: control.tint
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: control.press()
    }
    ToolTip.visible: mouse.containsMouse && help.length > 0
    ToolTip.delay: 700
    ToolTip.text: help
}
