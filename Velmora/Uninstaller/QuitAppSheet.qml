import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.Scan
import Velmora.Uninstaller

// Asks a running application to quit before its plan is made; after a refusal offers Force Quit
// and Check Again.
Popup {
    id: root
    required property UninstallerModel model

    objectName: "quitSheet"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    visible: root.model.quitSheetOpen
    modal: true
    dim: true
    closePolicy: Popup.NoAutoClose
    padding: 0
    width: 480
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }
    background: Rectangle {
        color: Theme.background
        radius: 12
        border.width: 1
        border.color: Theme.cardBorder
    }

    ColumnLayout {
        width: parent.width
        spacing: 10
        AppTile {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 26
            name: root.model.quitAppName
            iconPath: root.model.quitAppPath
            side: 52
        }
        VText {
            objectName: "quitTitle"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("%1 is running").arg(root.model.quitAppName)
            pointSize: 17
            font.weight: Font.Bold
        }
        VText {
            objectName: "quitMessage"
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            horizontalAlignment: Text.AlignHCenter
            text: root.model.quitFailed
                  ? qsTr("%1 didn’t quit — it may have unsaved work waiting for you. Save and quit it yourself, then Check Again, or Force Quit (this can lose unsaved changes).").arg(root.model.quitAppName)
                  : qsTr("Uninstalling a running app can corrupt its data. Velmora can ask it to quit first.")
            pointSize: 12.5
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }
        LiveWorkRow {
            objectName: "quitProgress"
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.bottomMargin: 24
            visible: root.model.quitting
            step: qsTr("Asking %1 to quit").arg(root.model.quitAppName)
            since: root.model.quitStarted
            color: Theme.accent
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            Layout.bottomMargin: 24
            visible: !root.model.quitting
            spacing: 12
            PillButtonStyle {
                objectName: "quitCancel"
                kind: "quiet"
                text: qsTr("Cancel")
                onClicked: root.model.cancelQuit()
            }
            PillButtonStyle {
                objectName: "quitContinue"
                visible: !root.model.quitFailed
                text: qsTr("Quit & Continue")
                onClicked: root.model.requestQuit(false)
            }
            PillButtonStyle {
                objectName: "forceQuit"
                visible: root.model.quitFailed
                kind: "destructive"
                text: qsTr("Force Quit")
                onClicked: root.model.requestQuit(true)
            }
            PillButtonStyle {
                objectName: "checkAgain"
                visible: root.model.quitFailed
                text: qsTr("Check Again")
                onClicked: root.model.requestQuit(false)
            }
        }
    }
}
