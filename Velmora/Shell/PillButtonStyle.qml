import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell

// A button drawn in the capsule style: `kind` is "primary", "quiet", "destructive" or "success".
Button {
    id: control
    property string kind: "primary"
    property bool compact: false

    readonly property color fillColor: {
        if (!enabled) return Qt.rgba(Theme.raised.r, Theme.raised.g, Theme.raised.b, 0.6)
        switch (kind) {
        case "quiet": return Theme.raised
        case "destructive": return Theme.danger
        case "success": return Theme.good
        default: return Theme.accent
        }
    }
    readonly property color labelColor: !enabled ? Theme.textTertiary
                                                 : (kind === "quiet" ? Theme.textPrimary : "white")

    font.family: Theme.fontFamily
    font.pixelSize: compact ? 12.5 : 14
    font.weight: Font.DemiBold
    leftPadding: compact ? 16 : 26
    rightPadding: compact ? 16 : 26
    topPadding: compact ? 7 : 12
    bottomPadding: compact ? 7 : 12
    implicitWidth: Math.max(compact ? 0 : 120, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    hoverEnabled: false

    opacity: pressed ? 0.82 : 1
    Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.labelColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideNone
        maximumLineCount: 1
        textFormat: Text.PlainText
    }
    background: Rectangle {
        radius: height / 2
        color: control.fillColor
    }
}
