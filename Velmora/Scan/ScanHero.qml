import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// The start card of a scan page: a large symbol, a title, an explanation and the start button.
Item {
    id: root
    property string icon
    property string title
    property string subtitle
    property string buttonTitle
    property bool buttonEnabled: true
    signal triggered()

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight + 40

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: Math.min(parent.width, 520)
        spacing: 10
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 108
            implicitHeight: 108
            radius: 54
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12)
            SymbolImage {
                anchors.centerIn: parent
                symbol: root.icon
                pointSize: 44
                tint: Theme.accent
            }
        }
        VText {
            Layout.alignment: Qt.AlignHCenter
            text: root.title
            pointSize: 18
            font.weight: Font.DemiBold
        }
        VText {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 460
            Layout.preferredWidth: Math.min(implicitWidth, 460)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.subtitle
            pointSize: 13
            color: Theme.textSecondary
        }
        PillButtonStyle {
            objectName: "heroButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            text: root.buttonTitle
            enabled: root.buttonEnabled
            onClicked: root.triggered()
        }
    }
}
