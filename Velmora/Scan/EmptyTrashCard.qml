import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.Scan

// The dashboard's Empty Trash card: the Trash's size, the helper-dependent action, live progress
// while the helper deletes, and the helper's answer afterwards.
Rectangle {
    id: root
    required property DashboardModel model
    readonly property bool emptyTrashKnown: root.model.trashKnown && root.model.trashItems === 0
    readonly property string helperState: root.model.helperState
    // The confirmation dialog, for tests and pictures.
    readonly property alias dialog: confirm

    implicitHeight: column.implicitHeight + 28
    radius: 14
    color: Theme.card
    border.width: 1
    border.color: Theme.cardBorder

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
        RowLayout {
            spacing: 12
            Item {
                implicitWidth: 26
                implicitHeight: 26
                SymbolImage {
                    anchors.centerIn: parent
                    symbol: "trash"
                    pointSize: 18
                    tint: Theme.accent
                }
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                RowLayout {
                    spacing: 8
                    VText {
                        text: qsTr("Empty Trash")
                        pointSize: 13.5
                        font.weight: Font.DemiBold
                    }
                    StatusChip {
                        objectName: "trashSizeChip"
                        visible: root.model.trashKnown && root.model.trashItems !== 0
                        text: ScanText.bytes(root.model.trashBytes)
                        color: Theme.textTertiary
                    }
                    InfoHint {
                        text: root.model.trashInfo
                        popoverWidth: 300
                    }
                }
                VText {
                    text: qsTr("Permanently deletes everything in your Trash. Can’t be undone.")
                    pointSize: 12
                    color: Theme.textSecondary
                }
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 12 }
            PillButtonStyle {
                objectName: "emptyTrashButton"
                visible: !root.model.emptying
                Layout.minimumWidth: 88
                compact: true
                enabled: !root.emptyTrashKnown
                text: root.helperState === "ready" ? qsTr("Empty")
                      : root.helperState === "needsApproval" ? qsTr("Approve") : qsTr("Set Up")
                onClicked: {
                    if (root.helperState === "ready") confirm.open()
                    else if (root.helperState === "needsApproval") root.model.approveHelper()
                    else root.model.setUpHelper()
                }
            }
            ElapsedLabel {
                visible: root.model.emptying
                Layout.preferredWidth: 88
                horizontalAlignment: Text.AlignRight
                since: root.model.emptying && !isNaN(root.model.emptyStarted.getTime()) ? root.model.emptyStarted : new Date()
                pointSize: 12
            }
        }
        LiveWorkRow {
            objectName: "emptyProgress"
            visible: root.model.emptying
            Layout.fillWidth: true
            Layout.leftMargin: 38
            step: qsTr("Deleting trashed items")
            value: root.model.emptyRemaining === undefined ? undefined : String(root.model.emptyRemaining) + qsTr(" left")
            detail: root.model.emptyStartCount === undefined ? undefined : qsTr("of ") + String(root.model.emptyStartCount)
            fraction: root.model.emptyFraction
            deltas: root.model.emptyMeter.deltas
            color: Theme.accent
        }
        RowLayout {
            objectName: "trashResult"
            visible: root.model.hasTrashResult
            Layout.leftMargin: 38
            spacing: 6
            SymbolImage {
                symbol: root.model.trashResultSuccess ? "checkmark.circle" : "exclamationmark.triangle"
                tint: root.model.trashResultSuccess ? Theme.good : Theme.warning
                pointSize: 11
            }
            VText {
                objectName: "trashResultMessage"
                Layout.fillWidth: true
                text: root.model.trashResultMessage
                pointSize: 11.5
                color: Theme.textSecondary
                wrapMode: Text.Wrap
                maximumLineCount: 3
            }
        }
    }

    Popup {
        id: confirm
        objectName: "emptyTrashDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        dim: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        padding: 24
        width: 420
        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }
        background: Rectangle {
            color: Theme.background
            radius: 12
            border.width: 1
            border.color: Theme.cardBorder
        }
        contentItem: ColumnLayout {
            spacing: 12
            SymbolImage {
                Layout.alignment: Qt.AlignHCenter
                symbol: "trash"
                pointSize: 26
                tint: Theme.danger
            }
            VText {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Empty Trash")
                pointSize: 16
                font.weight: Font.Bold
            }
            VText {
                objectName: "emptyTrashMessage"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: root.model.confirmMessage
                pointSize: 12.5
                color: Theme.textSecondary
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                spacing: 12
                PillButtonStyle {
                    objectName: "emptyTrashCancel"
                    kind: "quiet"
                    text: qsTr("Cancel")
                    onClicked: confirm.close()
                }
                PillButtonStyle {
                    objectName: "emptyTrashConfirm"
                    kind: "destructive"
                    text: qsTr("Empty Trash")
                    onClicked: {
                        confirm.close()
                        root.model.startEmptyTrash()
                    }
                }
            }
        }
    }
}
