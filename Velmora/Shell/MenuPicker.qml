pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Velmora.Shell

// A pop-up menu of texts in the app's colours: the chosen text and a chevron pair on a well, and a
// raised list whose current item carries a tick. Small by default, like a toolbar control.
ComboBox {
    id: control

    // The list that pops up is the standard one, on the raised colour with the card border.
    palette.window: Theme.raised
    palette.dark: Theme.cardBorder

    implicitWidth: 120
    implicitHeight: 26
    leftPadding: 10
    rightPadding: 24
    font.family: Theme.fontFamily
    font.pixelSize: 12
    opacity: enabled ? 1 : 0.5

    contentItem: VText {
        text: control.displayText
        font: control.font
        color: Theme.textPrimary
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: Column {
        x: control.width - width - 9
        y: (control.height - height) / 2
        spacing: 2
        Chevron { up: true; width: 7; height: 4; stroke: 1.3 }
        Chevron { width: 7; height: 4; stroke: 1.3 }
    }
    background: Rectangle {
        radius: 7
        color: control.pressed || control.popup.visible ? Qt.lighter(Theme.well, 1.25) : Theme.well
        border.width: 1
        border.color: control.visualFocus ? Theme.accent : Theme.cardBorder
    }

    delegate: T.ItemDelegate {
        id: item
        required property int index
        required property var modelData
        width: ListView.view ? ListView.view.width : implicitWidth
        implicitHeight: 26
        leftPadding: 24
        rightPadding: 10
        highlighted: control.highlightedIndex === index
        contentItem: VText {
            text: typeof item.modelData === "object" && item.modelData !== null && control.textRole.length > 0
                  ? item.modelData[control.textRole] : item.modelData
            pointSize: 12
            color: item.highlighted ? "white" : Theme.textPrimary
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 5
            color: item.highlighted ? Theme.accent : "transparent"
            VText {
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                visible: control.currentIndex === item.index
                text: "\u2713"
                pointSize: 11
                font.weight: Font.Bold
                color: item.highlighted ? "white" : Theme.textSecondary
            }
        }
    }
}
