import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell

// An information icon whose press opens a small popover holding `text`, `popoverWidth` wide.
Item {
    id: root
    property string text
    property real popoverWidth: 300
    property bool showing: false
    // The side of the popover's arrow, before it is turned by 45°.
    readonly property real arrowSize: 10

    implicitWidth: icon.width
    implicitHeight: icon.height
    Accessible.role: Accessible.Button
    Accessible.name: qsTr("More information")

    SymbolImage {
        id: icon
        symbol: "info.circle"
        pointSize: 12
        tint: root.showing ? Theme.accent : Theme.textTertiary
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.showing = !root.showing
    }
    ToolTip.visible: mouse.containsMouse && !root.showing && root.text.length > 0
    ToolTip.delay: 700
    ToolTip.text: root.text

    Popup {
        id: popover
        visible: root.showing
        focus: true
        onClosed: root.showing = false
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
        padding: 14
        contentWidth: root.popoverWidth
        // Above the icon, its arrow on the bottom edge pointing at it.
        x: Math.round(root.width / 2 - width / 2)
        y: -height - root.arrowSize
        contentItem: VText {
            text: root.text
            pointSize: 12.5
            color: Theme.textSecondary
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
        background: Rectangle {
            radius: 10
            color: Theme.raised
            border.width: 1
            border.color: Theme.cardBorder
            Rectangle {
                width: root.arrowSize
                height: root.arrowSize
                rotation: 45
                color: Theme.raised
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.verticalCenter: parent.bottom
            }
        }
    }
}
