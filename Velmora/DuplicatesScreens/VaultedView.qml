import QtQuick
import Velmora.Shell
import Velmora.DuplicatesScreens

// After a move into the vault: what is held now, with Review the Vault and Done.
Item {
    id: root
    required property DuplicatesController controller
    signal review()
    signal done()

    readonly property var view: root.controller.doneView
    Column {
        anchors.centerIn: parent
        width: Math.min(460, root.width - 40)
        spacing: 14
        SymbolImage {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: root.view.failed === 0 ? "archivebox.fill" : "exclamationmark.triangle"
            pointSize: 40
            tint: root.view.failed === 0 ? Theme.accent : Theme.warning
        }
        VText {
            objectName: "vaultedTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.view.title
            pointSize: 20
            font.weight: Font.DemiBold
        }
        VText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.view.body
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 10
            PillButtonStyle {
                objectName: "reviewVault"
                text: "Review the Vault"
                onClicked: root.review()
            }
            PillButtonStyle {
                objectName: "vaultedDone"
                text: "Done"
                kind: "quiet"
                onClicked: root.done()
            }
        }
    }
}
