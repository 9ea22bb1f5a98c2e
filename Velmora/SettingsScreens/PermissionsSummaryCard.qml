import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.SettingsScreens

// The permissions summary: how many of the four grants are still missing, and the button that
// opens the permissions setup sheet.
CardBackground {
    id: root
    // Raw values of the missing permissions, in their order.
    property list<string> missing
    signal showPermissions()

    padding: 14
    RowLayout {
        anchors.fill: parent
        spacing: 12
        SymbolImage {
            Layout.preferredWidth: 30
            symbol: root.missing.length > 0 ? "exclamationmark.shield" : "checkmark.shield.fill"
            pointSize: 22
            glyphScale: 1.25
            tint: root.missing.length > 0 ? Theme.warning : Theme.good
        }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            VText {
                text: qsTr("Permissions")
                pointSize: 13.5
                font.weight: Font.DemiBold
            }
            VText {
                objectName: "permissionsStatus"
                Layout.fillWidth: true
                text: SettingsText.statusLine(root.missing)
                pointSize: 11.5
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
        }
        PillButtonStyle {
            objectName: "permissionsButton"
            Layout.leftMargin: 10
            compact: true
            kind: root.missing.length > 0 ? "primary" : "quiet"
            text: root.missing.length > 0 ? qsTr("Set Up") : qsTr("Review")
            onClicked: root.showPermissions()
        }
    }
}
