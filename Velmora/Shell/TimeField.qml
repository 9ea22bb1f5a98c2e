import QtQuick
import QtQuick.Templates as T
import Velmora.Shell

// A time of day typed as HH:MM on a small well. Shows `time`; a finished edit that is a real time
// emits `timePicked`, anything else goes back to the time shown before.
T.TextField {
    id: control
    property string time: "00:00"
    signal timePicked(int hour, int minute)

    implicitWidth: 62
    implicitHeight: 26
    leftPadding: 8
    rightPadding: 8
    font.family: Theme.fontFamily
    font.pixelSize: 12
    font.weight: Font.DemiBold
    color: Theme.textPrimary
    selectionColor: Theme.accent
    selectedTextColor: "white"
    horizontalAlignment: TextInput.AlignHCenter
    verticalAlignment: TextInput.AlignVCenter
    inputMask: "99:99"
    text: control.time
    selectByMouse: true
    opacity: enabled ? 1 : 0.5

    onEditingFinished: {
        const parts = control.text.split(":")
        const h = parseInt(parts[0], 10), m = parseInt(parts[1], 10)
        if (h >= 0 && h <= 23 && m >= 0 && m <= 59)
            control.timePicked(h, m)
        control.text = Qt.binding(() => control.time)
    }

    background: Rectangle {
        radius: 7
        color: Theme.well
        border.width: 1
        border.color: control.activeFocus ? Theme.accent : Theme.cardBorder
    }
}
