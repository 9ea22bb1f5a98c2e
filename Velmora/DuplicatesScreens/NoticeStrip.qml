import QtQuick
import Velmora.Shell

// A one-line notice above a list: an information symbol and the text on a rounded well.
Rectangle {
    id: root
    property string text
    radius: 10
    color: Theme.well
    implicitHeight: row.implicitHeight + 20
    implicitWidth: 400
    Row {
        id: row
        x: 14
        y: 10
        width: root.width - 28
        spacing: 8
        SymbolImage {
            symbol: "info.circle"
            pointSize: 12
            tint: Theme.textTertiary
        }
        VText {
            width: row.width - 26
            text: root.text
            pointSize: 11.5
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }
    }
}
