import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell

// An entry of the usage screens' menus in the dark palette: an optional symbol and the text,
// shown as it is (volume and file names are never markup).
MenuItem {
    id: item
    property string symbol
    implicitHeight: 28
    leftPadding: 10
    rightPadding: 12
    contentItem: Row {
        spacing: 7
        SymbolImage {
            visible: item.symbol.length > 0
            anchors.verticalCenter: parent.verticalCenter
            symbol: item.symbol
            pointSize: 11
            tint: item.highlighted ? "white" : Theme.textSecondary
        }
        VText {
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            pointSize: 12
            color: item.highlighted ? "white" : Theme.textPrimary
        }
    }
    background: Rectangle {
        radius: 5
        color: item.highlighted ? Theme.accent : "transparent"
    }
}
