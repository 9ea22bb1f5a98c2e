pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// The steps of a flow in a row: done steps carry a check, the current one its number in white.
RowLayout {
    id: root
    property list<string> steps
    property int current: 0

    spacing: 8
    Repeater {
        model: root.steps
        delegate: RowLayout {
            id: step
            required property string modelData
            required property int index
            spacing: 8
            Rectangle {
                objectName: "stepCircle" + step.index
                implicitWidth: 22
                implicitHeight: 22
                radius: 11
                color: step.index <= root.current ? Theme.accent : Theme.raised
                SymbolImage {
                    anchors.centerIn: parent
                    visible: step.index < root.current
                    symbol: "checkmark"
                    pointSize: 9
                    tint: "white"
                }
                VText {
                    anchors.centerIn: parent
                    visible: step.index >= root.current
                    text: String(step.index + 1)
                    pointSize: 11
                    font.weight: Font.Bold
                    color: step.index === root.current ? "white" : Theme.textTertiary
                }
            }
            VText {
                objectName: "stepTitle" + step.index
                text: step.modelData
                pointSize: 12.5
                font.weight: step.index === root.current ? Font.DemiBold : Font.Normal
                color: step.index === root.current ? Theme.textPrimary : Theme.textTertiary
            }
            Rectangle {
                visible: step.index < root.steps.length - 1
                implicitWidth: 36
                implicitHeight: 1.5
                color: step.index < root.current ? Theme.accent : Theme.raised
            }
        }
    }
}
