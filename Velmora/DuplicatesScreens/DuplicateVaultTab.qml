pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.DuplicatesScreens

// What the duplicates vault holds: the summary with its actions, the working row and the batches.
Item {
    id: root
    required property DuplicatesController controller
    signal empty()
    signal preview(string path)

    readonly property var summary: root.controller.vaultSummary

    EmptyStateView {
        objectName: "vaultEmpty"
        anchors.fill: parent
        visible: root.summary.empty
        icon: "archivebox"
        title: "The vault is empty"
        message: "Copies you remove from a duplicate set are held here first, in a folder that mirrors where each one came from. Nothing leaves this computer until you empty it."
    }

    ColumnLayout {
        anchors.fill: parent
        visible: !root.summary.empty
        spacing: 12

        Rectangle {
            Layout.fillWidth: true
            radius: 14
            color: Theme.card
            border.width: 1
            border.color: Theme.cardBorder
            implicitHeight: summaryColumn.implicitHeight + 32
            ColumnLayout {
                id: summaryColumn
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 12
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Column {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        spacing: 3
                        VText {
                            objectName: "vaultHeadline"
                            text: root.summary.headline ?? ""
                            pointSize: 15
                            font.weight: Font.DemiBold
                        }
                        VText {
                            width: parent.width
                            text: root.summary.body ?? ""
                            color: Theme.textSecondary
                            wrapMode: Text.Wrap
                        }
                    }
                    Row {
                        Layout.alignment: Qt.AlignTop
                        visible: root.summary.verified ?? false
                        spacing: 6
                        StatusChip {
                            objectName: "vaultAllGood"
                            visible: root.summary.problems === 0
                            text: root.summary.allGood ?? ""
                            color: Theme.good
                        }
                        StatusChip {
                            objectName: "vaultAttention"
                            visible: root.summary.problems > 0
                            text: root.summary.attention ?? ""
                            color: Theme.danger
                        }
                        StatusChip {
                            visible: root.summary.problems > 0 && root.summary.intact > 0
                            text: root.summary.safe ?? ""
                            color: Theme.good
                        }
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    height: 1
                    color: Theme.cardBorder
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    PillButtonStyle {
                        objectName: "verifyVault"
                        text: root.summary.verifyTitle ?? "Verify"
                        kind: "quiet"
                        compact: true
                        enabled: !root.summary.working
                        ToolTip.text: "Read every held copy and the copy that was kept, and compare them byte for byte right now."
                        ToolTip.visible: hovered
                        ToolTip.delay: 700
                        onClicked: root.controller.verifyVault()
                    }
                    PillButtonStyle {
                        objectName: "putEverythingBack"
                        text: "Put Everything Back"
                        kind: "quiet"
                        compact: true
                        enabled: !root.summary.working
                        onClicked: root.controller.restoreAll()
                    }
                    PillButtonStyle {
                        text: "Open in File Manager"
                        kind: "quiet"
                        compact: true
                        onClicked: root.controller.openVaultFolder()
                    }
                    Item { Layout.fillWidth: true; Layout.minimumWidth: 16 }
                    PillButtonStyle {
                        objectName: "emptyVault"
                        text: "Empty Vault to Trash"
                        kind: "destructive"
                        compact: true
                        enabled: !root.summary.working
                        onClicked: root.empty()
                    }
                }
            }
        }

        NoticeStrip {
            Layout.fillWidth: true
            visible: (root.summary.notice ?? "").length > 0
            text: root.summary.notice ?? ""
        }

        Rectangle {
            Layout.fillWidth: true
            visible: root.summary.working ?? false
            radius: 10
            color: Theme.well
            implicitHeight: 40
            RowLayout {
                x: 14
                width: parent.width - 28
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                ProgressBar {
                    Layout.preferredWidth: 220
                    from: 0
                    to: 1
                    value: root.summary.progress ?? 0
                }
                VText {
                    text: root.summary.workLabel ?? ""
                    color: Theme.textSecondary
                }
                Item { Layout.fillWidth: true }
            }
        }

        ListView {
            id: batches
            objectName: "vaultBatches"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 10
            model: root.controller.vaultBatches
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: Rectangle {
                id: batch
                required property var modelData
                width: batches.width - 14
                radius: 14
                color: Theme.card
                border.width: 1
                border.color: Theme.cardBorder
                implicitHeight: batchColumn.implicitHeight
                Column {
                    id: batchColumn
                    width: parent.width
                    Item {
                        objectName: "batchHeader"
                        width: parent.width
                        height: 56
                        RowLayout {
                            x: 16
                            width: parent.width - 32
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 10
                            SymbolImage {
                                Layout.preferredWidth: 22
                                symbol: "clock.arrow.circlepath"
                                tint: Theme.accent
                            }
                            Column {
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                VText { text: batch.modelData.date }
                                VText {
                                    text: batch.modelData.count
                                    pointSize: 11
                                    color: Theme.textTertiary
                                }
                            }
                            VText {
                                text: batch.modelData.bytes
                                color: Theme.textSecondary
                            }
                            SymbolImage {
                                symbol: "chevron.right"
                                pointSize: 10
                                tint: Theme.textTertiary
                                rotation: batch.modelData.open ? 90 : 0
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: root.controller.toggleBatch(batch.modelData.id)
                        }
                    }
                    Rectangle {
                        visible: batch.modelData.open
                        width: parent.width
                        height: 1
                        color: Theme.cardBorder
                    }
                    Repeater {
                        model: batch.modelData.rows
                        delegate: Item {
                            id: entry
                            required property var modelData
                            objectName: "vaultEntry"
                            width: batchColumn.width
                            height: entryRow.implicitHeight + 14
                            RowLayout {
                                id: entryRow
                                x: 16
                                width: parent.width - 32
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 10
                                SymbolImage {
                                    Layout.preferredWidth: 18
                                    symbol: entry.modelData.status === "intact" ? "checkmark.circle.fill"
                                            : entry.modelData.status === "problem" ? "exclamationmark.triangle.fill"
                                            : "questionmark.circle"
                                    tint: entry.modelData.status === "intact" ? Theme.good
                                          : entry.modelData.status === "problem" ? Theme.danger : Theme.textTertiary
                                }
                                Column {
                                    Layout.fillWidth: true
                                    Layout.preferredWidth: 1
                                    Layout.minimumWidth: 8
                                    VText {
                                        width: parent.width
                                        text: entry.modelData.original
                                        font.family: "monospace"
                                        pointSize: 11.5
                                        elide: Text.ElideMiddle
                                    }
                                    VText {
                                        objectName: "vaultEntryLine"
                                        width: parent.width
                                        text: entry.modelData.line
                                        pointSize: 11
                                        color: entry.modelData.status === "problem" ? Theme.danger : Theme.textTertiary
                                        wrapMode: Text.Wrap
                                        maximumLineCount: 2
                                        elide: Text.ElideMiddle
                                    }
                                }
                                VText {
                                    Layout.preferredWidth: 72
                                    horizontalAlignment: Text.AlignRight
                                    text: entry.modelData.bytes
                                    color: Theme.textTertiary
                                }
                                IconButton {
                                    system: "eye"
                                    help: "Preview the held copy"
                                    onClicked: root.preview(entry.modelData.vaultPath)
                                }
                                IconButton {
                                    system: "arrow.uturn.backward"
                                    help: "Put this file back where it came from"
                                    onClicked: root.controller.restoreEntry(entry.modelData.id)
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
