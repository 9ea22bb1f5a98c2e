pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.App
import Velmora.SystemScreens

// The activity log: every action Velmora has taken, newest first, with retry for failed removals
// and put back for what went to the Trash.
Item {
    id: root
    required property AppState appState

    AuditLogModel {
        id: log
        objectName: "auditLogModel"
        appState: root.appState
        watching: root.appState.selection === "auditLog"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 16

        SectionHeader {
            Layout.fillWidth: true
            Layout.rightMargin: 44
            title: qsTr("Activity")
            subtitle: qsTr("Every action Velmora has taken — what moved to the Trash, what was backed up, and anything that failed.")
        }

        StatRail {
            Layout.fillWidth: true
            icon: "trash"
            title: qsTr("Cleaned")
            value: log.sessionCleanedText
            valueSuffix: qsTr("this session")
            color: Theme.good
            RowLayout {
                spacing: 22
                StatRailMetric { label: qsTr("All time"); value: log.lifetimeCleanedText }
                StatRailMetric { label: qsTr("In this log"); value: log.inThisLogText }
                StatRailMetric { objectName: "actionsMetric"; label: qsTr("Actions"); value: String(log.count) }
                Item { Layout.fillWidth: true; Layout.minimumWidth: 16 }
                PillButtonStyle {
                    objectName: "clearLogButton"
                    text: qsTr("Clear Log")
                    kind: "quiet"
                    compact: true
                    enabled: log.count > 0
                    onClicked: confirmClear.open()
                }
            }
        }

        EmptyStateView {
            objectName: "auditEmpty"
            visible: log.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            icon: "list.bullet.rectangle"
            title: qsTr("No activity yet")
            message: qsTr("When you clean something, the full record shows up here.")
        }

        CardBackground {
            objectName: "retryCard"
            visible: log.count > 0 && log.retryableCount > 0
            Layout.fillWidth: true
            padding: 14
            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 12
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    SymbolImage {
                        Layout.alignment: Qt.AlignTop
                        symbol: "exclamationmark.triangle"
                        pointSize: 20
                        tint: Theme.warning
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        VText {
                            objectName: "retryTitle"
                            text: log.retryTitle
                            pointSize: 13.5
                            font.weight: Font.DemiBold
                        }
                        VText {
                            Layout.fillWidth: true
                            text: log.retryHint
                            pointSize: 12
                            color: Theme.textSecondary
                            wrapMode: Text.Wrap
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    PillButtonStyle {
                        visible: log.needsAppManagement && (log.helperState === 0 || log.helperState === 3)
                        objectName: "enableHelperButton"
                        text: qsTr("Enable Uninstall Helper")
                        compact: true
                        onClicked: log.registerHelper()
                    }
                    PillButtonStyle {
                        visible: log.needsAppManagement && log.helperState === 1
                        objectName: "approveHelperButton"
                        text: qsTr("Approve Helper")
                        compact: true
                        onClicked: log.openSettings()
                    }
                    PillButtonStyle {
                        visible: log.needsAppManagement
                        objectName: "appManagementButton"
                        text: qsTr("App Management")
                        kind: "quiet"
                        compact: true
                        onClicked: log.openSettings()
                    }
                    PillButtonStyle {
                        visible: log.needsFullDiskAccess
                        objectName: "fullDiskButton"
                        text: qsTr("Full Disk Access")
                        kind: "quiet"
                        compact: true
                        onClicked: log.openSettings()
                    }
                    Item { Layout.fillWidth: true }
                    PillButtonStyle {
                        objectName: "retryAllButton"
                        text: log.retrying ? qsTr("Retrying…") : qsTr("Retry All")
                        kind: log.needsAppManagement && log.helperState !== 2 ? "quiet" : "primary"
                        compact: true
                        enabled: !log.retrying
                        onClicked: log.retryAll()
                    }
                }
            }
        }

        ListView {
            id: list
            objectName: "auditList"
            visible: log.count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 6
            bottomMargin: 8
            model: log.rows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: Rectangle {
                id: row
                objectName: "auditRow"
                required property int index
                required property string path
                required property string feature
                required property string date
                required property string outcome
                required property string outcomeKind
                required property string sizeText
                required property string action
                required property bool recovering
                required property bool dimmed
                readonly property color outcomeColor: outcomeKind === "failed" ? Theme.warning
                                                     : outcomeKind === "backedUp" ? Theme.accent : Theme.good
                width: ListView.view.width - 12
                height: rowLayout.implicitHeight + 16
                radius: 10
                color: Theme.card
                opacity: dimmed ? 0.45 : 1

                RowLayout {
                    id: rowLayout
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 14
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    spacing: 12
                    Item {
                        implicitWidth: 22
                        implicitHeight: 22
                        SymbolImage {
                            anchors.centerIn: parent
                            symbol: row.outcomeKind === "failed" ? "exclamationmark.triangle"
                                  : row.outcomeKind === "recovered" ? "arrow.uturn.backward"
                                  : row.outcomeKind === "backedUp" ? "arrow.counterclockwise.circle" : "trash"
                            pointSize: 13
                            tint: row.outcomeColor
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        VText {
                            Layout.fillWidth: true
                            text: row.path
                            pointSize: 12
                            font.family: "monospace"
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                        }
                        Row {
                            spacing: 6
                            VText { text: row.feature; pointSize: 10.5; color: Theme.textTertiary }
                            VText { text: "•"; pointSize: 10.5; color: Theme.textTertiary }
                            VText { text: row.date; pointSize: 10.5; color: Theme.textTertiary }
                            VText { text: "•"; pointSize: 10.5; color: Theme.textTertiary }
                            VText {
                                objectName: "rowOutcome"
                                text: row.outcome
                                pointSize: 10.5
                                color: row.outcomeColor
                                maximumLineCount: 1
                                elide: Text.ElideRight
                                width: Math.min(implicitWidth, rowLayout.width * 0.55)
                            }
                        }
                    }
                    VText {
                        visible: row.sizeText.length > 0
                        text: row.sizeText
                        pointSize: 11.5
                        color: Theme.textSecondary
                    }
                    Item {
                        implicitWidth: 88
                        implicitHeight: 28
                        PillButtonStyle {
                            objectName: "rowRetry"
                            visible: row.action === "retry"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: qsTr("Retry")
                            compact: true
                            enabled: !log.retrying
                            onClicked: log.retryRow(row.index)
                        }
                        Row {
                            visible: row.action === "recovered"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 4
                            SymbolImage { symbol: "checkmark.circle"; pointSize: 10.5; tint: Theme.good }
                            VText { text: qsTr("Put back"); pointSize: 10.5; font.weight: Font.Medium; color: Theme.good }
                        }
                        SymbolImage {
                            visible: row.action === "gone"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "trash.slash"
                            pointSize: 13
                            tint: Theme.textTertiary
                            ToolTip.visible: goneHover.hovered
                            ToolTip.text: qsTr("No longer in the Trash — this one can’t be recovered.")
                            HoverHandler { id: goneHover }
                        }
                        IconButton {
                            objectName: "rowPutBack"
                            visible: row.action === "putBack"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            system: row.recovering ? "hourglass" : "arrow.uturn.backward.circle"
                            tint: Theme.accent
                            help: qsTr("Put this back where it came from.")
                            enabled: !row.recovering
                            onClicked: log.putBackRow(row.index)
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: confirmClear
        objectName: "confirmClear"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 420
        padding: 22
        background: Rectangle { radius: 14; color: Theme.card; border.color: Theme.cardBorder }
        contentItem: ColumnLayout {
            spacing: 10
            VText {
                text: qsTr("Clear the activity log?")
                pointSize: 15
                font.weight: Font.DemiBold
            }
            VText {
                Layout.fillWidth: true
                text: qsTr("This only clears Velmora’s own record — nothing on your Mac is affected.")
                pointSize: 12.5
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.topMargin: 8
                Layout.fillWidth: true
                spacing: 10
                Item { Layout.fillWidth: true }
                PillButtonStyle {
                    objectName: "cancelClear"
                    text: qsTr("Cancel")
                    kind: "quiet"
                    compact: true
                    onClicked: confirmClear.close()
                }
                PillButtonStyle {
                    objectName: "confirmClearButton"
                    text: qsTr("Clear Log")
                    kind: "destructive"
                    compact: true
                    onClicked: {
                        log.clearLog()
                        confirmClear.close()
                    }
                }
            }
        }
    }

    Dialog {
        objectName: "recoveryAlert"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 420
        padding: 22
        visible: log.recoveryError.length > 0
        onClosed: log.dismissRecoveryError()
        background: Rectangle { radius: 14; color: Theme.card; border.color: Theme.cardBorder }
        contentItem: ColumnLayout {
            spacing: 10
            VText {
                text: qsTr("Couldn’t put it back")
                pointSize: 15
                font.weight: Font.DemiBold
            }
            VText {
                objectName: "recoveryErrorText"
                Layout.fillWidth: true
                text: log.recoveryError
                pointSize: 12.5
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
            PillButtonStyle {
                Layout.alignment: Qt.AlignRight
                text: qsTr("OK")
                compact: true
                onClicked: log.dismissRecoveryError()
            }
        }
    }
}
