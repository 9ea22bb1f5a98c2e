import QtQuick
import QtQuick.Templates as T
import Velmora.Shell

// A small number stepper: the value in semibold digits, then a pair of arrow buttons that step it
// within from…to. `valueModified` is emitted for each step the user makes.
T.SpinBox {
    id: control

    implicitWidth: leftPadding + Math.max(20, contentItem.implicitWidth) + rightPadding
    implicitHeight: 26
    leftPadding: 8
    // Room for the arrow pair (16) and a gap before it.
    rightPadding: 2 + 16 + 6
    editable: false
    font.family: Theme.fontFamily
    font.pixelSize: 12
    font.weight: Font.DemiBold
    opacity: enabled ? 1 : 0.5

    contentItem: VText {
        text: String(control.value)
        font: control.font
        color: Theme.textPrimary
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
    }
    up.indicator: Rectangle {
        x: control.width - width - 2
        y: 2
        width: 16
        height: (control.height - 4) / 2
        radius: 4
        color: control.up.pressed ? Qt.lighter(Theme.raised, 1.4) : Theme.raised
        Chevron {
            anchors.centerIn: parent
            up: true
            width: 7
            height: 4
            stroke: 1.3
            color: control.value < control.to ? Theme.textPrimary : Theme.textTertiary
        }
    }
    down.indicator: Rectangle {
        x: control.width - width - 2
        y: control.height / 2
        width: 16
        height: (control.height - 4) / 2
        radius: 4
        color: control.down.pressed ? Qt.lighter(Theme.raised, 1.4) : Theme.raised
        Chevron {
            anchors.centerIn: parent
            width: 7
            height: 4
            stroke: 1.3
            color: control.value > control.from ? Theme.textPrimary : Theme.textTertiary
        }
    }
    background: Rectangle {
        radius: 7
        color: Theme.well
        border.width: 1
        border.color: Theme.cardBorder
    }
}
