import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// A screen's title block: the title with an optional information hint and an accessory at the
// trailing end, over an optional subtitle.
ColumnLayout {
    id: root
    property string title
    property string subtitle
    property string details
    // Views placed at the trailing end of the title row (buttons, pickers).
    default property alias accessory: accessorySlot.data

    spacing: 5

    RowLayout {
        Layout.fillWidth: true
        spacing: 14
        VText {
            text: root.title
            pointSize: 24
            font.weight: Font.Bold
            Layout.alignment: Qt.AlignBaseline
        }
        InfoHint {
            visible: root.details.length > 0
            text: root.details
            popoverWidth: 300
            // The icon sits on the title's baseline.
            Layout.alignment: Qt.AlignBottom
            Layout.bottomMargin: 4
        }
        Item { Layout.fillWidth: true }
        Row {
            id: accessorySlot
            spacing: 10
            Layout.alignment: Qt.AlignVCenter
        }
    }
    VText {
        visible: root.subtitle.length > 0
        text: root.subtitle
        pointSize: 13
        color: Theme.textSecondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
