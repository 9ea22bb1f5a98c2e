import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// A notice on a tinted, outlined panel: a symbol and text that wraps as far as it needs.
Rectangle {
    id: root
    property string icon
    property color tint: Theme.warning
    property string text

    implicitHeight: row.implicitHeight + 24
    radius: 10
    color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.12)
    border.width: 1
    border.color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.25)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        SymbolImage {
            Layout.alignment: Qt.AlignTop
            symbol: root.icon
            pointSize: 12
            tint: root.tint
        }
        VText {
            objectName: "bannerText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: root.text
            pointSize: 12
            wrapMode: Text.Wrap
        }
    }
}
