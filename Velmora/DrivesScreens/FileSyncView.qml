pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.App
import Velmora.DrivesScreens

// The sync rules the background agent keeps: add, edit, schedule, pause, run and remove them.
Item {
    id: root
    required property AppState appState
    // The rule whose removal is being confirmed.
    property string toDelete
    // The mirror polls the agent only while this page is the selected one.
    readonly property bool shown: root.enabled
    onShownChanged: root.shown ? syncModel.startPolling() : syncModel.stopPolling()
    Component.onCompleted: if (root.shown) syncModel.startPolling()
    Component.onDestruction: syncModel.stopPolling()

    FileSyncModel {
        id: syncModel
        objectName: "syncModel"
        appState: root.appState
    }

    readonly property bool ready: syncModel.agentReady && syncModel.hasDrive

    component NoticeCard: CardBackground {
        id: card
        property string label
        property string symbol
        property color labelColor: Theme.textPrimary
        property string message
        property string buttonText
        Layout.fillWidth: true
        padding: 18
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 10
            RowLayout {
                spacing: 7
                SymbolImage { symbol: card.symbol; pointSize: 13; tint: card.labelColor }
                VText { text: card.label; pointSize: 13; font.weight: Font.DemiBold; color: card.labelColor }
            }
            VText {
                Layout.fillWidth: true
                text: card.message
                pointSize: 12
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
            PillButtonStyle {
                objectName: "openDiskMountButton"
                text: card.buttonText
                compact: true
                onClicked: syncModel.openDiskMountPage()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 14

        SectionHeader {
            Layout.fillWidth: true
            // Clear of the brand mark in the window's corner.
            Layout.rightMargin: 120
            title: qsTr("File Sync")
            subtitle: qsTr("Keep a local folder in step with one on a mounted drive.")
            details: qsTr("Each rule runs on its own clock, in the background, whether or not this app is open. File Sync never deletes: anything it would have replaced or removed is renamed with .velmora-old and left where it is.")
            PillButtonStyle {
                objectName: "addSyncButton"
                visible: root.ready
                text: qsTr("Add Sync")
                compact: true
                onClicked: sheet.present("")
            }
            PillButtonStyle {
                objectName: "syncAllButton"
                visible: root.ready && syncModel.count > 0
                text: qsTr("Sync All Now")
                kind: "quiet"
                compact: true
                enabled: !syncModel.allRunning
                ToolTip.visible: hovered
                ToolTip.delay: 700
                ToolTip.text: qsTr("Run every rule now, regardless of its schedule. Rules sharing a drive still run one at a time.")
                onClicked: syncModel.runAll()
            }
        }

        NoticeCard {
            objectName: "agentCard"
            visible: !syncModel.agentReady
            label: qsTr("File Sync needs the background helper")
            symbol: "exclamationmark.triangle"
            labelColor: Theme.warning
            message: qsTr("Syncs run on a schedule, which means they have to run when Velmora is closed. That's the same background helper that keeps your drives mounted — set it up on the Disk Mount page and File Sync turns on with it.")
            buttonText: qsTr("Open Disk Mount")
        }
        NoticeCard {
            objectName: "driveCard"
            visible: syncModel.agentReady && !syncModel.hasDrive
            label: qsTr("Nothing to sync with yet")
            symbol: "externaldrive.badge.wifi"
            message: qsTr("Plug in an external drive and it can be used right away. For a network drive, add a connection on the Disk Mount page and turn on auto-connect — a schedule against a drive that only mounts when you click Connect quietly does nothing.")
            buttonText: qsTr("Set Up a Drive")
        }
        EmptyStateView {
            objectName: "syncEmpty"
            visible: root.ready && syncModel.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            icon: "arrow.trianglehead.2.clockwise.rotate.90"
            title: qsTr("No syncs yet")
            message: qsTr("Add one to keep a local folder in step with a folder on an external drive, or on a network drive you already auto-connect to.")
        }
        ListView {
            id: list
            objectName: "syncList"
            visible: root.ready && syncModel.count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 10
            boundsBehavior: Flickable.StopAtBounds
            model: syncModel.rows
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: SyncJobRow {
                id: row
                width: ListView.view.width
                screen: syncModel
                onEdit: sheet.present(row.jobId)
                onRemove: {
                    root.toDelete = row.jobId
                    removeDialog.open()
                }
            }
        }
        Item {
            visible: !root.ready
            Layout.fillHeight: true
        }
    }

    SyncJobSheet {
        id: sheet
        screen: syncModel
    }

    Popup {
        id: removeDialog
        objectName: "removeSyncDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        dim: true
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
        onClosed: root.toDelete = ""

        ColumnLayout {
            width: parent.width
            spacing: 10
            VText {
                Layout.fillWidth: true
                text: qsTr("Remove this sync?")
                pointSize: 15
                font.weight: Font.Bold
            }
            VText {
                objectName: "removeSyncMessage"
                Layout.fillWidth: true
                text: syncModel.removeMessage(root.toDelete)
                pointSize: 12.5
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 10
                spacing: 10
                Item { Layout.fillWidth: true }
                PillButtonStyle {
                    objectName: "cancelRemoveSyncButton"
                    text: qsTr("Cancel")
                    kind: "quiet"
                    compact: true
                    onClicked: removeDialog.close()
                }
                PillButtonStyle {
                    objectName: "confirmRemoveSyncButton"
                    text: qsTr("Remove Sync")
                    kind: "destructive"
                    compact: true
                    onClicked: {
                        syncModel.remove(root.toDelete)
                        removeDialog.close()
                    }
                }
            }
        }
    }
}
