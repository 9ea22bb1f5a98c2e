import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App

// Safari's place on the browser list while full disk access is missing: why, and where to grant it.
CardBackground {
    id: card
    required property AppState appState
    objectName: "safariCard"
    padding: 14
    RowLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12
        SymbolImage { Layout.alignment: Qt.AlignTop; symbol: "safari"; pointSize: 24; tint: Theme.textSecondary }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            RowLayout {
                spacing: 8
                VText { text: qsTr("Safari"); pointSize: 14; font.weight: Font.DemiBold }
                StatusChip { text: qsTr("Needs Full Disk Access"); color: Theme.warning }
            }
            VText {
                Layout.fillWidth: true
                text: qsTr("Safari keeps its history and caches in a macOS-protected area. Grant Velmora Full Disk Access to clean it here, then relaunch \u2014 after that Safari joins the list above.")
                pointSize: 12
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
            PillButtonStyle {
                text: qsTr("Open Full Disk Access")
                compact: true
                onClicked: card.appState.permissions.request("fullDisk")
            }
        }
    }
}
