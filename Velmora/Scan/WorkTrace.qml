pragma ComponentBehavior: Bound

import QtQuick
import Velmora.Shell
import Velmora.Scan

// Bars of how much work each recent interval did: the newest 28 increments, bottom-aligned.
Item {
    id: root
    property var deltas: []
    property color color: Theme.accent
    property real traceHeight: 22
    readonly property var heights: ScanText.traceHeights(root.deltas, root.traceHeight)

    implicitHeight: traceHeight
    implicitWidth: Math.max(2, bars.implicitWidth)

    Row {
        id: bars
        anchors.bottom: parent.bottom
        spacing: 1.5
        Repeater {
            model: root.heights.length
            Rectangle {
                required property int index
                anchors.bottom: parent.bottom
                width: 2
                radius: 1
                height: root.heights[index]
                color: Number(root.deltas[root.deltas.length - root.heights.length + index]) === 0 ? Theme.raised
                                                                                                   : root.color
                Behavior on height { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
            }
        }
    }
}
