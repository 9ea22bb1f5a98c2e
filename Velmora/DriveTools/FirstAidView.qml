pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.App
import Velmora.DriveTools

// The mounted volumes, each verified or repaired by the helper, with the full report of the last run.
Item {
    id: root
    required property AppState appState

    FirstAidModel {
        id: aid
        objectName: "firstAidModel"
        appState: root.appState
    }
    Component.onCompleted: aid.appear()
    readonly property bool helperReady: aid.helperState === 2

    // Elapsed time of the running check, counted here so it moves between the helper's steps.
    Timer {
        id: clock
        property real now: Date.now()
        interval: 100
        repeat: true
        running: aid.anyRunning
        onTriggered: now = Date.now()
    }

    Rectangle { anchors.fill: parent; color: Theme.background }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 16

        SectionHeader {
            Layout.fillWidth: true
            Layout.rightMargin: 44
            title: qsTr("First Aid")
            subtitle: qsTr("Check and repair your drives with the system’s own file-system checkers.")
            details: qsTr("Verify is read-only and safe on any volume. Repair fixes filesystem errors on external and secondary drives. The startup volume can only be verified — repairing it needs a system started from another drive, such as a live USB stick.")
        }

        CardBackground {
            objectName: "helperCard"
            visible: !root.helperReady
            Layout.fillWidth: true
            padding: 16
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 12
                SymbolImage { symbol: "shield.lefthalf.filled"; tint: Theme.accent; pointSize: 18 }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3
                    VText {
                        text: aid.helperState === 1 ? qsTr("One more step — approve the helper") : qsTr("Turn on First Aid")
                        font.weight: Font.DemiBold
                    }
                    VText {
                        Layout.fillWidth: true
                        text: qsTr("First Aid runs e2fsck, btrfs check, xfs_repair and fsck.fat as administrator through Velmora’s helper. Enable it once (an administrator approves it) and Verify/Repair light up.")
                        color: Theme.textSecondary
                        wrapMode: Text.Wrap
                    }
                }
                PillButtonStyle {
                    objectName: "helperButton"
                    text: aid.helperState === 1 ? qsTr("Open Settings") : qsTr("Enable")
                    compact: true
                    onClicked: aid.enableHelper()
                }
            }
        }

        Flickable {
            id: list
            objectName: "volumeList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: rows.implicitHeight + 8
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: rows
                width: list.width
                spacing: 10

                VText {
                    visible: aid.rows.length === 0
                    Layout.fillWidth: true
                    Layout.topMargin: 40
                    horizontalAlignment: Text.AlignHCenter
                    text: qsTr("No mounted volumes found.")
                    pointSize: 12
                    color: Theme.textTertiary
                }

                Repeater {
                    model: aid.rows
                    CardBackground {
                        id: row
                        required property var modelData
                        objectName: "volume_" + modelData.id
                        Layout.fillWidth: true
                        padding: 14
                        ColumnLayout {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            spacing: 8
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 12
                                SymbolImage {
                                    Layout.preferredWidth: 26
                                    symbol: row.modelData.isInternal ? "internaldrive" : "externaldrive"
                                    tint: Theme.accent
                                    pointSize: 16
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    RowLayout {
                                        spacing: 8
                                        VText { text: row.modelData.name; font.weight: Font.DemiBold }
                                        StatusChip {
                                            visible: row.modelData.isBoot
                                            text: qsTr("Startup — verify only")
                                            color: Theme.textTertiary
                                        }
                                    }
                                    VText {
                                        Layout.fillWidth: true
                                        text: row.modelData.deviceLine
                                        pointSize: 11.5
                                        color: Theme.textTertiary
                                        elide: Text.ElideMiddle
                                    }
                                }
                                VText {
                                    objectName: "elapsed"
                                    visible: row.modelData.running
                                    Layout.preferredWidth: 132
                                    horizontalAlignment: Text.AlignRight
                                    text: row.modelData.running
                                          ? (Math.max(0, clock.now - row.modelData.startedMs) / 1000).toFixed(1) + " s" : ""
                                    pointSize: 12
                                    font.weight: Font.DemiBold
                                    color: Theme.textSecondary
                                }
                                PillButtonStyle {
                                    objectName: "verifyButton"
                                    visible: !row.modelData.running
                                    text: qsTr("Verify")
                                    kind: root.helperReady ? "primary" : "quiet"
                                    compact: true
                                    enabled: root.helperReady
                                    onClicked: aid.verify(row.modelData.id)
                                }
                                PillButtonStyle {
                                    objectName: "repairButton"
                                    visible: !row.modelData.running && !row.modelData.isBoot
                                    text: qsTr("Repair")
                                    kind: "quiet"
                                    compact: true
                                    enabled: root.helperReady
                                    onClicked: aid.requestRepair(row.modelData.id)
                                }
                            }
                            ColumnLayout {
                                objectName: "liveLine"
                                visible: row.modelData.running
                                Layout.fillWidth: true
                                Layout.leftMargin: 38
                                spacing: 4
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 10
                                    VText {
                                        objectName: "stepText"
                                        Layout.fillWidth: true
                                        text: row.modelData.step ?? ""
                                        pointSize: 12
                                        color: Theme.accent
                                        elide: Text.ElideRight
                                    }
                                    VText { text: row.modelData.detail ?? ""; pointSize: 11; color: Theme.textTertiary }
                                }
                                UsageBar { Layout.fillWidth: true; fraction: 0; color: Theme.accent }
                            }
                            ColumnLayout {
                                objectName: "resultCard"
                                visible: row.modelData.hasResult
                                Layout.fillWidth: true
                                Layout.leftMargin: 38
                                spacing: 6
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 6
                                    T.Button {
                                        id: toggle
                                        implicitWidth: implicitContentWidth + leftPadding + rightPadding
                                        implicitHeight: implicitContentHeight + topPadding + bottomPadding
                                        objectName: "reportToggle"
                                        padding: 0
                                        onClicked: aid.toggleReport(row.modelData.id)
                                        ToolTip.visible: hovered
                                        ToolTip.text: row.modelData.expanded ? qsTr("Hide the full report") : qsTr("Show the full report")
                                        background: Item {}
                                        contentItem: RowLayout {
                                            spacing: 6
                                            SymbolImage {
                                                symbol: row.modelData.success ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                                                tint: row.modelData.success ? Theme.good : Theme.warning
                                            }
                                            VText {
                                                objectName: "resultTitle"
                                                text: row.modelData.success ? qsTr("First Aid passed") : qsTr("First Aid found problems")
                                                font.weight: Font.Medium
                                                color: Theme.textSecondary
                                            }
                                            SymbolImage {
                                                symbol: "chevron.down"
                                                tint: Theme.textTertiary
                                                pointSize: 11
                                                rotation: row.modelData.expanded ? 0 : -90
                                            }
                                        }
                                    }
                                    Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
                                    T.Button {
                                        objectName: "dismissButton"
                                        implicitWidth: implicitContentWidth + leftPadding + rightPadding
                                        implicitHeight: implicitContentHeight + topPadding + bottomPadding
                                        padding: 2
                                        onClicked: aid.dismissResult(row.modelData.id)
                                        ToolTip.visible: hovered
                                        ToolTip.text: qsTr("Dismiss this result")
                                        background: Item {}
                                        contentItem: SymbolImage { symbol: "xmark"; tint: Theme.textTertiary; pointSize: 10 }
                                    }
                                }
                                Rectangle {
                                    visible: row.modelData.expanded
                                    Layout.fillWidth: true
                                    implicitHeight: report.contentHeight + 20
                                    radius: 8
                                    color: Theme.well
                                    TextEdit {
                                        id: report
                                        objectName: "reportText"
                                        x: 10
                                        y: 10
                                        width: parent.width - 20
                                        readOnly: true
                                        selectByMouse: true
                                        wrapMode: TextEdit.Wrap
                                        text: row.modelData.message ?? ""
                                        font.family: "monospace"
                                        font.pixelSize: 11
                                        color: Theme.textTertiary
                                        selectionColor: Theme.accent
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Popup {
        id: confirm
        objectName: "repairConfirm"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        dim: true
        visible: aid.confirmRepair.length > 0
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
        onClosed: aid.cancelConfirm()

        ColumnLayout {
            width: parent.width
            spacing: 10
            VText {
                Layout.fillWidth: true
                text: aid.confirmTitle
                pointSize: 15
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            VText {
                Layout.fillWidth: true
                text: qsTr("Repair unmounts the volume, checks and fixes its filesystem, then remounts it. Quit anything using files on it first.")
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
                    objectName: "confirmRepairButton"
                    text: aid.confirmButton
                    compact: true
                    onClicked: aid.confirm()
                }
                PillButtonStyle {
                    text: qsTr("Cancel")
                    kind: "quiet"
                    compact: true
                    onClicked: aid.cancelConfirm()
                }
            }
        }
    }
}
