import QtQuick
import Velmora.Shell

// A short status word on a capsule tinted with its colour.
Item {
    id: root
    property string text
    property color color: Theme.accent
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 6
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Qt.rgba(root.color.r, root.color.g, root.color.b, 0.14)
    }
    VText {
        id: label
        anchors.centerIn: parent
        text: root.text
        pointSize: 10.5
        font.weight: Font.DemiBold
        color: root.color
    }
}
