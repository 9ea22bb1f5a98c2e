pragma ComponentBehavior: Bound

import QtQuick
import Velmora.Shell

// A small open chevron drawn with two strokes: `up` points it up, else down.
Item {
    id: root
    property bool up: false
    property color color: Theme.textSecondary
    property real stroke: 1.5
    implicitWidth: 8
    implicitHeight: 5

    Repeater {
        model: 2
        Rectangle {
            required property int index
            // Each stroke runs from the tip to one corner.
            readonly property real run: root.width / 2
            width: Math.hypot(run, root.height)
            height: root.stroke
            radius: root.stroke / 2
            color: root.color
            antialiasing: true
            x: (index === 0 ? run / 2 : run * 1.5) - width / 2
            y: root.height / 2 - height / 2
            transformOrigin: Item.Center
            rotation: (index === 0 ? 1 : -1) * (root.up ? -1 : 1) * Math.atan2(root.height, run) * 180 / Math.PI
        }
    }
}
