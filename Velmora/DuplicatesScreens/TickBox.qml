import QtQuick
import Velmora.Shell

// A tick box: an outlined square, filled with the accent and a check mark when ticked; or, as the
// keeper's mark, a green disc with a check mark.
Rectangle {
    id: root
    property bool ticked: false
    property bool keeper: false
    signal toggled()

    implicitWidth: 18
    implicitHeight: 18
    radius: root.keeper ? width / 2 : 4
    color: root.keeper ? Theme.good : root.ticked ? Theme.accent : "transparent"
    border.width: root.keeper || root.ticked ? 0 : 1.5
    border.color: Theme.textTertiary
    SymbolImage {
        anchors.centerIn: parent
        visible: root.keeper || root.ticked
        symbol: "checkmark"
        pointSize: 9
        tint: "white"
    }
    MouseArea {
        anchors.fill: parent
        anchors.margins: -4
        enabled: !root.keeper && root.enabled
        onClicked: root.toggled()
    }
}
