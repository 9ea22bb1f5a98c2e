pragma ComponentBehavior: Bound

import QtQuick
import Velmora.Shell

// A bar of coloured segments in proportion to their counts, over a legend. Segments without a
// positive count are left out of both.
Item {
    id: root
    property list<StatSegment> segments

    readonly property list<real> counts: {
        const out = []
        for (let i = 0; i < root.segments.length; ++i) out.push(root.segments[i].count)
        return out
    }
    readonly property bool anyCounted: {
        for (let i = 0; i < root.counts.length; ++i)
            if (root.counts[i] > 0) return true
        return false
    }

    implicitWidth: legend.implicitWidth
    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: root.width
        spacing: 7

        Item {
            width: root.width
            height: 7
            Rectangle {
                visible: !root.anyCounted
                anchors.fill: parent
                radius: height / 2
                color: Theme.well
            }
            Repeater {
                model: root.segments
                Rectangle {
                    required property StatSegment modelData
                    required property int index
                    readonly property rect frame: ComponentGeometry.statRailBarSegment(root.counts, root.width, index)
                    objectName: "segment"
                    visible: frame.width > 0
                    x: frame.x
                    width: frame.width
                    height: 7
                    radius: 3.5
                    color: modelData.color
                }
            }
        }
        Row {
            id: legend
            spacing: 14
            Repeater {
                model: root.segments
                Row {
                    id: entry
                    required property StatSegment modelData
                    objectName: "legendEntry"
                    visible: entry.modelData.count > 0
                    spacing: 5
                    Rectangle {
                        width: 6
                        height: 6
                        radius: 3
                        color: entry.modelData.color
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    VText {
                        text: qsTr("%1 %2").arg(entry.modelData.count).arg(entry.modelData.label)
                        pointSize: 11
                        color: Theme.textSecondary
                        maximumLineCount: 1
                    }
                }
            }
        }
    }
}
