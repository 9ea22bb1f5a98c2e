import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell

// A checkbox-style toggle with its label, in the app's colours.
CheckBox {
    id: control
    property real pointSize: 12

    spacing: 8
    padding: 0
    indicator: Rectangle {
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: 16
        implicitHeight: 16
        radius: 4
        color: control.checked ? Theme.accent : Theme.well
        border.width: control.checked ? 0 : 1
        border.color: Theme.cardBorder
        SymbolImage {
            anchors.centerIn: parent
            visible: control.checked
            symbol: "checkmark"
            pointSize: 8
            tint: "white"
        }
    }
    contentItem: VText {
        leftPadding: control.indicator.width + control.spacing
        text: control.text
        pointSize: control.pointSize
        color: Theme.textSecondary
        verticalAlignment: Text.AlignVCenter
    }
}
