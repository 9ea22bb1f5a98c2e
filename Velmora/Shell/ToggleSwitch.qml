import QtQuick
import QtQuick.Templates as T
import Velmora.Shell

// An on/off switch in the app's colours: an accent track when on, a raised one with a border when
// off, a white knob that slides between them. Dimmed when disabled. `compact` is the small one of
// tool bars, with a quieter label.
T.Switch {
    id: control
    property color tint: Theme.accent
    property bool compact: false

    implicitWidth: implicitIndicatorWidth + (text.length > 0 ? spacing + implicitContentWidth : 0) + leftPadding + rightPadding
    implicitHeight: Math.max(implicitIndicatorHeight, implicitContentHeight) + topPadding + bottomPadding
    padding: 0
    spacing: compact ? 6 : 8
    opacity: enabled ? 1 : 0.45
    font.family: Theme.fontFamily
    font.pixelSize: compact ? 11 : 13

    indicator: Rectangle {
        implicitWidth: control.compact ? 26 : 34
        implicitHeight: control.compact ? 15 : 20
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? control.tint : Theme.raised
        border.width: control.checked ? 0 : 1
        border.color: Qt.lighter(Theme.cardBorder, 1.6)
        Behavior on color { enabled: !Theme.reduceMotion; ColorAnimation { duration: 120 } }

        Rectangle {
            width: parent.height - 4
            height: width
            radius: width / 2
            y: 2
            x: control.checked ? parent.width - width - 2 : 2
            color: control.pressed ? "#e6e6e6" : "white"
            Behavior on x { enabled: !Theme.reduceMotion; NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
    }
    contentItem: VText {
        leftPadding: control.text.length > 0 ? control.indicator.width + control.spacing : 0
        text: control.text
        font: control.font
        color: control.compact ? Theme.textSecondary : Theme.textPrimary
        verticalAlignment: Text.AlignVCenter
        visible: control.text.length > 0
    }
}
