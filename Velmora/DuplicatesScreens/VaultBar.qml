import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.DuplicatesScreens

// Under the list of sets: what is ticked, Select Extras, Clear and Move to Vault.
Rectangle {
    id: root
    required property DuplicatesController controller
    signal move()

    readonly property var bar: root.controller.vaultBar
    radius: 12
    color: Theme.well
    border.width: 1
    border.color: Theme.cardBorder
    implicitHeight: row.implicitHeight + 24

    RowLayout {
        id: row
        x: 16
        width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Column {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.minimumWidth: 8
            VText {
                objectName: "vaultBarTitle"
                text: root.bar.title
                font.weight: Font.DemiBold
            }
            VText {
                width: parent.width
                text: root.bar.subtitle
                pointSize: 11.5
                color: Theme.textSecondary
                elide: Text.ElideRight
            }
        }
        PillButtonStyle {
            objectName: "selectExtras"
            text: "Select Extras"
            kind: "quiet"
            compact: true
            ToolTip.text: "Tick every copy except the one being kept in each set. Files in Documents, Pictures, Music and Movies are left for you to choose."
            ToolTip.visible: hovered
            ToolTip.delay: 700
            onClicked: root.controller.selectExtras()
        }
        PillButtonStyle {
            objectName: "clearSelection"
            text: "Clear"
            kind: "quiet"
            compact: true
            onClicked: root.controller.clearSelection()
        }
        PillButtonStyle {
            objectName: "moveToVault"
            text: root.bar.move
            enabled: root.bar.count > 0
            onClicked: root.move()
        }
    }
}
