import QtQuick
import Velmora.Shell

// A bar of coloured segments in proportion to their counts, over a legend.
// `segments`: [{label, count, color}]; segments without a positive count are left out.
Item {
    id: root
    property var segments: []

    readonly property var visibleSegments: (segments || []).filter(s => s.count > 0)
    readonly property var frames: ComponentGeometry.statRailBar((segments || []).map(s => s.count), width)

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
                visible: root.frames.length === 0
                anchors.fill: parent
                radius: height / 2
                color: Theme.well
            }
            Repeater {
                model: root.frames
                Rectangle {
                    required property var modelData
                    x: modelData.x
                    width: modelData.width
                    height: 7
                    radius: 3.5
                    color: root.segments[modelData.index].color
                }
            }
        }
        Row {
            id: legend
            spacing: 14
            Repeater {
                model: root.visibleSegments
                Row {
                    id: entry
                    required property var modelData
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
