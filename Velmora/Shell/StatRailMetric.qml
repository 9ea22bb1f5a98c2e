import QtQuick
import Velmora.Shell

// A small label over its value, for the trailing side of a statistics rail.
Column {
    property string label
    property string value
    spacing: 1
    VText {
        text: parent.label
        pointSize: 10.5
        color: Theme.textTertiary
        maximumLineCount: 1
    }
    VText {
        text: parent.value
        pointSize: 15
        font.weight: Font.DemiBold
        maximumLineCount: 1
    }
}
