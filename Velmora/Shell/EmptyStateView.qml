import QtQuick
import Velmora.Shell

// A centred symbol, title and message for a screen or panel with nothing to show.
Item {
    id: root
    property string icon
    property string title
    property string message
    implicitWidth: column.implicitWidth + 80
    implicitHeight: column.implicitHeight + 80

    Column {
        id: column
        anchors.centerIn: parent
        width: Math.min(420, root.width - 80)
        spacing: 14
        SymbolImage {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: root.icon
            pointSize: 44
            tint: Theme.textTertiary
        }
        VText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.title
            pointSize: 17
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        VText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.message
            pointSize: 13
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }
    }
}
