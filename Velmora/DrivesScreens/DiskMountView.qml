pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.App
import Velmora.DrivesScreens

// The saved network drives with their live states: add, edit, remove, connect, disconnect and
// show a mounted drive in the file manager.
Item {
    id: root
    required property AppState appState
    // The drive whose removal is being confirmed.
    property string toDelete

    NetworkDrivesModel {
        id: drivesModel
        objectName: "drivesModel"
        appState: root.appState
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        clip: true
        contentHeight: page.implicitHeight + 56
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: page
            width: Math.min(900, scroller.width - 56)
            x: (scroller.width - width) / 2
            y: 28
            spacing: 22

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 16
                SectionHeader {
                    Layout.fillWidth: true
                    // Clear of the brand mark in the window's corner.
                    Layout.rightMargin: 120
                    title: qsTr("Disk Mount")
                    subtitle: qsTr("Connect to network drives and keep them mounted.")
                    details: qsTr("Connected drives appear under Other Locations in Files. Auto-connect drives reconnect on their own when the network changes.")
                    PillButtonStyle {
                        objectName: "addDriveButton"
                        text: qsTr("Add Drive")
                        compact: true
                        onClicked: editor.present("")
                    }
                }
                InlineBanner {
                    objectName: "networkBanner"
                    visible: !drivesModel.networkSatisfied
                    Layout.fillWidth: true
                    icon: "wifi.slash"
                    tint: Theme.warning
                    text: qsTr("No network connection. Auto-connect drives will mount as soon as the network is back.")
                }
            }

            CardBackground {
                objectName: "drivesEmpty"
                visible: drivesModel.count === 0
                Layout.fillWidth: true
                padding: 28
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 14
                    Item { implicitHeight: 46 }
                    SymbolImage {
                        Layout.alignment: Qt.AlignHCenter
                        symbol: "externaldrive.badge.wifi"
                        pointSize: 30
                        tint: Theme.textTertiary
                    }
                    VText {
                        Layout.alignment: Qt.AlignHCenter
                        text: qsTr("No network drives yet")
                        pointSize: 17
                        font.weight: Font.DemiBold
                    }
                    VText {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 440
                        Layout.fillWidth: true
                        text: qsTr("Add an SMB, AFP, NFS, FTP, WebDAV, or SFTP server. Velmora mounts it and shows it in Files like any connected server.")
                        pointSize: 13
                        color: Theme.textSecondary
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                    }
                    PillButtonStyle {
                        objectName: "addFirstDriveButton"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 4
                        text: qsTr("Add your first drive")
                        compact: true
                        onClicked: editor.present("")
                    }
                    Item { implicitHeight: 46 }
                }
            }

            Repeater {
                model: drivesModel.rows
                ConnectionRow {
                    id: row
                    Layout.fillWidth: true
                    onToggle: drivesModel.toggle(row.driveId)
                    onReveal: drivesModel.reveal(row.driveId)
                    onEdit: editor.present(row.driveId)
                    onRemove: {
                        root.toDelete = row.driveId
                        removeDialog.open()
                    }
                }
            }
        }
    }

    ConnectionEditor {
        id: editor
        drives: drivesModel
    }

    Popup {
        id: removeDialog
        objectName: "removeDialog"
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
                objectName: "removeTitle"
                Layout.fillWidth: true
                text: drivesModel.removeTitle(root.toDelete)
                pointSize: 15
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            VText {
                Layout.fillWidth: true
                text: qsTr("This forgets the connection and its saved password. If it’s mounted, it will be disconnected.")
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
                    objectName: "cancelRemoveButton"
                    text: qsTr("Cancel")
                    kind: "quiet"
                    compact: true
                    onClicked: removeDialog.close()
                }
                PillButtonStyle {
                    objectName: "confirmRemoveButton"
                    text: qsTr("Remove")
                    kind: "destructive"
                    compact: true
                    onClicked: {
                        drivesModel.remove(root.toDelete)
                        removeDialog.close()
                    }
                }
            }
        }
    }
}
