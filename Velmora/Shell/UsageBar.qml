import QtQuick
import Velmora.Shell

// A thin bar filled to `fraction` (0…1) in `color` over a dark track.
Item {
    id: root
    property real fraction: 0
    property color color: Theme.accent
    implicitHeight: 8
    implicitWidth: 120

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Theme.well
    }
    Rectangle {
        height: parent.height
        radius: height / 2
        color: root.color
        width: ComponentGeometry.usageBarFill(root.fraction, root.width)
        Behavior on width { NumberAnimation { duration: 400; easing.type: Easing.OutQuad } }
    }
}
