import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.DuplicatesScreens

// The confirmation in front of emptying the vault to the Trash: how much leaves, whether every
// held copy was checked, and the problem copies with an offer to put them back.
Sheet {
    id: root
    required property DuplicatesController controller
    signal confirmed()

    objectName: "emptyVaultSheet"
    readonly property var sheet: root.controller.emptySheet
    width: 560

    Column {
        width: root.availableWidth
        spacing: 12
        SymbolImage {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: "trash"
            pointSize: 26
            tint: Theme.accent
        }
        VText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Move the vault to the Trash?"
            pointSize: 17
            font.weight: Font.DemiBold
        }
        VText {
            objectName: "emptySheetLine"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.sheet.line ?? ""
            color: Theme.textSecondary
        }
        VText {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 420
            horizontalAlignment: Text.AlignHCenter
            text: "The vault folder goes to the Trash as one item, so you can put it back from the Trash in one step. The space is returned once you empty the Trash."
            color: Theme.textTertiary
            wrapMode: Text.Wrap
        }
        Rectangle {
            width: parent.width
            radius: 10
            color: Theme.well
            implicitHeight: stateRow.implicitHeight + 24
            RowLayout {
                id: stateRow
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 10
                SymbolImage {
                    Layout.alignment: Qt.AlignTop
                    symbol: root.sheet.state === "good" ? "checkmark.seal.fill"
                            : root.sheet.state === "problems" ? "exclamationmark.triangle.fill" : "questionmark.circle"
                    tint: root.sheet.state === "good" ? Theme.good
                          : root.sheet.state === "problems" ? Theme.danger : Theme.warning
                }
                VText {
                    objectName: "emptySheetState"
                    Layout.fillWidth: true
                    text: root.sheet.text ?? ""
                    color: Theme.textSecondary
                    wrapMode: Text.Wrap
                }
                PillButtonStyle {
                    objectName: "verifyFirst"
                    visible: root.sheet.state === "unverified"
                    text: "Verify First"
                    kind: "quiet"
                    compact: true
                    enabled: !root.sheet.working
                    onClicked: root.controller.verifyVault()
                }
                PillButtonStyle {
                    objectName: "putThoseBack"
                    visible: root.sheet.state === "problems"
                    text: "Put Those Back"
                    kind: "quiet"
                    compact: true
                    enabled: !root.sheet.working
                    onClicked: root.controller.restoreProblems()
                }
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 10
            PillButtonStyle {
                text: "Cancel"
                kind: "quiet"
                onClicked: root.close()
            }
            PillButtonStyle {
                objectName: "moveToTrash"
                text: "Move to Trash"
                kind: "destructive"
                onClicked: {
                    root.close()
                    root.confirmed()
                }
            }
        }
    }
}
