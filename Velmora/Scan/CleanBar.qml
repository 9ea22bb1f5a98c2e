import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.Scan

// Under the results: what is ticked, "Select All" / "Deselect All", and the clean button.
Rectangle {
    id: root
    required property ScanSession session
    property string cleanTitle: qsTr("Clean")
    signal cleanRequested()

    implicitHeight: row.implicitHeight + 24
    radius: 14
    color: Theme.well
    border.width: 1
    border.color: Theme.cardBorder

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        spacing: 14
        ColumnLayout {
            spacing: 1
            VText {
                objectName: "cleanBarTitle"
                text: ScanText.cleanBarTitle(root.session.selectedCount)
                pointSize: 13
                font.weight: Font.DemiBold
            }
            VText {
                objectName: "cleanBarDetail"
                text: ScanText.cleanBarDetail(root.session.selectedCount, root.session.selectedBytes)
                pointSize: 11.5
                color: Theme.textSecondary
            }
        }
        Item { Layout.fillWidth: true }
        PillButtonStyle {
            objectName: "selectAllButton"
            kind: "quiet"
            compact: true
            text: root.session.allTicked ? qsTr("Deselect All") : qsTr("Select All")
            onClicked: root.session.toggleAll()
        }
        PillButtonStyle {
            objectName: "cleanButton"
            text: ScanText.cleanButtonTitle(root.cleanTitle, root.session.selectedCount, root.session.selectedBytes)
            enabled: root.session.selectedCount > 0
            onClicked: root.cleanRequested()
        }
    }
}
