pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.Scan
import Velmora.App
import Velmora.SystemScreens

// Everything that starts by itself at login, grouped by what it is, with a switch, Reveal and
// Remove for each item.
Item {
    id: root
    required property AppState appState

    function tintOf(name: string): color {
        return name === "warning" ? Theme.warning : name === "accent" ? Theme.accent : Theme.textTertiary
    }

    LoginItemsModel {
        id: items
        objectName: "loginItemsModel"
        appState: root.appState
        active: root.appState.selection === "loginItems"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 16

        SectionHeader {
            Layout.fillWidth: true
            // The accessory stays clear of the window's brand mark.
            Layout.rightMargin: 120
            title: qsTr("Login Items")
            subtitle: qsTr("Everything that starts itself when you log in.")
            details: qsTr("Switching a background item off writes a launchd override: launchd then refuses to load that job, at this login and every one after it. macOS keeps its own copy of the list in a database nothing outside System Settings can write, so the switch there may still read “on” for an item Velmora turned off — the item is off either way, because launchd is what actually starts it. Apps set to open at login are a separate list, and Velmora adds and removes those entries directly. System-wide daemons need the Maintenance Helper.\n\nParts of macOS itself are left out. Velmora checks each item against System Integrity Protection and lists only what SIP leaves open, so nothing here is a switch that can’t move. That check reads the filesystem rather than trusting names — Pixelmator Pro and Xcode both use com.apple identifiers and are yours to control.")
            PillButtonStyle {
                objectName: "systemSettingsButton"
                text: qsTr("System Settings")
                kind: "quiet"
                compact: true
                onClicked: items.openSettings()
            }
        }

        CardBackground {
            objectName: "loginNotice"
            visible: items.hasNotice
            Layout.fillWidth: true
            padding: 12
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 10
                SymbolImage {
                    symbol: items.noticeOk ? "checkmark.circle" : "exclamationmark.circle"
                    tint: items.noticeOk ? Theme.good : Theme.warning
                }
                VText {
                    objectName: "noticeText"
                    Layout.fillWidth: true
                    text: items.noticeText
                    pointSize: 12
                    color: Theme.textSecondary
                    wrapMode: Text.Wrap
                }
                PillButtonStyle {
                    text: qsTr("Dismiss")
                    kind: "quiet"
                    compact: true
                    onClicked: items.dismissNotice()
                }
            }
        }

        CardBackground {
            visible: !items.listComplete
            Layout.fillWidth: true
            padding: 14
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 14
                SymbolImage { symbol: "lock.shield"; pointSize: 22; tint: Theme.warning }
                ColumnLayout {
                    Layout.fillWidth: true
                    VText { text: qsTr("This list is incomplete"); pointSize: 13.5; font.weight: Font.DemiBold }
                    VText {
                        Layout.fillWidth: true
                        text: qsTr("macOS keeps the full record of login and background items behind Full Disk Access. Without it Velmora can only show the launchd plists it can read on disk, so bundled helpers and apps that open at login are missing.")
                        pointSize: 12
                        color: Theme.textSecondary
                        wrapMode: Text.Wrap
                    }
                }
                PillButtonStyle {
                    objectName: "grantFullDiskButton"
                    text: qsTr("Grant Full Disk Access")
                    compact: true
                    onClicked: items.openSettings()
                }
            }
        }

        CardBackground {
            objectName: "loginProgress"
            visible: items.scanning && !items.loaded
            Layout.fillWidth: true
            padding: 14
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 10
                // Made with the card, so it counts from the moment the first read showed.
                ElapsedLabel { objectName: "loginProgressElapsed" }
                VText {
                    Layout.fillWidth: true
                    text: qsTr("Reading your startup items…")
                    pointSize: 12.5
                    color: Theme.textSecondary
                }
            }
        }

        EmptyStateView {
            objectName: "loginEmpty"
            visible: items.loaded && items.itemCount === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            icon: "checkmark.seal"
            title: qsTr("Nothing starts at login")
            message: qsTr("No apps, background agents or system daemons are set to start when you log in.")
        }

        Flickable {
            id: scroller
            visible: items.itemCount > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: sectionsColumn.implicitHeight + 8
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: sectionsColumn
                width: scroller.width - 12
                spacing: 18
                Repeater {
                    model: items.sections
                    ColumnLayout {
                        id: section
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 8
                        VText {
                            objectName: "sectionTitle"
                            text: section.modelData.title
                            pointSize: 12
                            font.weight: Font.DemiBold
                            color: Theme.textSecondary
                        }
                        VText {
                            Layout.fillWidth: true
                            text: section.modelData.caption
                            pointSize: 11
                            color: Theme.textTertiary
                            wrapMode: Text.Wrap
                        }
                        Repeater {
                            model: section.modelData.rows
                            CardBackground {
                                id: row
                                objectName: "loginRow"
                                required property var modelData
                                readonly property string itemId: modelData.id
                                readonly property string name: modelData.name
                                Layout.fillWidth: true
                                padding: 13
                                ToolTip.visible: rowHover.hovered
                                ToolTip.delay: 800
                                ToolTip.text: row.modelData.hint
                                HoverHandler { id: rowHover }
                                RowLayout {
                                    anchors.left: parent.left
                                    anchors.right: parent.right
                                    spacing: 12
                                    Item {
                                        implicitWidth: 24
                                        implicitHeight: 24
                                        SymbolImage {
                                            anchors.centerIn: parent
                                            visible: !rowIcon.loaded
                                            symbol: row.modelData.icon
                                            pointSize: 15
                                            tint: root.tintOf(row.modelData.iconTint)
                                        }
                                        AppIcon {
                                            id: rowIcon
                                            objectName: "loginItemIcon"
                                            anchors.fill: parent
                                            path: row.modelData.iconPath
                                            pixels: 48
                                            opacity: row.modelData.enabled ? 1 : 0.5
                                        }
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        Row {
                                            Layout.fillWidth: true
                                            spacing: 8
                                            VText {
                                                text: row.modelData.name
                                                pointSize: 13
                                                font.weight: Font.DemiBold
                                                color: row.modelData.enabled ? Theme.textPrimary : Theme.textSecondary
                                            }
                                            Repeater {
                                                model: row.modelData.chips
                                                StatusChip {
                                                    required property var modelData
                                                    text: modelData.text
                                                    color: root.tintOf(modelData.tint)
                                                }
                                            }
                                        }
                                        VText {
                                            Layout.fillWidth: true
                                            text: row.modelData.subline
                                            pointSize: 11
                                            font.family: "monospace"
                                            color: Theme.textTertiary
                                            elide: Text.ElideMiddle
                                            maximumLineCount: 1
                                        }
                                    }
                                    ToggleSwitch {
                                        objectName: "loginSwitch"
                                        visible: !row.modelData.busy
                                        checked: row.modelData.enabled
                                        ToolTip.visible: hovered
                                        ToolTip.text: row.modelData.switchHint
                                        onToggled: items.setEnabled(row.itemId, checked)
                                    }
                                    ElapsedLabel {
                                        objectName: "loginBusy"
                                        visible: row.modelData.busy
                                        Layout.preferredWidth: 34
                                        since: new Date(row.modelData.busySince)
                                        pointSize: 10.5
                                    }
                                    PillButtonStyle {
                                        visible: row.modelData.revealLabel.length > 0
                                        text: row.modelData.revealLabel
                                        kind: "quiet"
                                        compact: true
                                        onClicked: items.reveal(row.itemId)
                                    }
                                    PillButtonStyle {
                                        objectName: "loginRemove"
                                        visible: row.modelData.removable
                                        enabled: !row.modelData.busy
                                        text: qsTr("Remove")
                                        kind: "destructive"
                                        compact: true
                                        onClicked: items.requestRemoval(row.itemId)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: confirmRemoval
        objectName: "confirmRemoval"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 440
        padding: 22
        visible: items.pendingRemovalName.length > 0
        onClosed: if (items.pendingRemovalName.length > 0) items.cancelRemoval()
        background: Rectangle { radius: 14; color: Theme.card; border.color: Theme.cardBorder }
        contentItem: ColumnLayout {
            spacing: 10
            VText {
                text: qsTr("Move to Trash")
                pointSize: 15
                font.weight: Font.DemiBold
            }
            VText {
                Layout.fillWidth: true
                text: items.pendingRemovalName
                pointSize: 13
            }
            VText {
                Layout.fillWidth: true
                text: items.pendingRemovalDetail
                pointSize: 11
                font.family: "monospace"
                color: Theme.textTertiary
                elide: Text.ElideMiddle
            }
            RowLayout {
                Layout.topMargin: 8
                Layout.fillWidth: true
                spacing: 10
                Item { Layout.fillWidth: true }
                PillButtonStyle {
                    objectName: "cancelRemoval"
                    text: qsTr("Cancel")
                    kind: "quiet"
                    compact: true
                    onClicked: items.cancelRemoval()
                }
                PillButtonStyle {
                    objectName: "confirmRemovalButton"
                    text: qsTr("Move to Trash")
                    kind: "destructive"
                    compact: true
                    onClicked: items.confirmPendingRemoval()
                }
            }
        }
    }
}
