import QtQuick
import Velmora.Shell

// The start card of a scan: a symbol, a title, a line and the button that starts it.
Item {
    id: root
    property string symbol
    property string title
    property string subtitle
    property string buttonTitle
    signal start()

    Column {
        anchors.centerIn: parent
        width: Math.min(460, root.width - 40)
        spacing: 14
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 84
            height: 84
            radius: 42
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
            SymbolImage {
                anchors.centerIn: parent
                symbol: root.symbol
                pointSize: 30
                tint: Theme.accent
            }
        }
        VText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.title
            pointSize: 20
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        VText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.subtitle
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }
        Item { width: 1; height: 4 }
        PillButtonStyle {
            objectName: "scanButton"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.buttonTitle
            onClicked: root.start()
        }
    }
}
