pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.Scan
import Velmora.App
import Velmora.SystemScreens

// Live monitors, one-press maintenance through the helper, and the Mail database panel.
Item {
    id: root
    required property AppState appState

    MaintenanceModel {
        id: maintenance
        objectName: "maintenanceModel"
        appState: root.appState
        active: root.appState.selection === "maintenance"
    }

    property real mailStarted: 0

    component Figure: Column {
        property string label
        property string value
        spacing: 1
        VText { text: parent.label; pointSize: 10.5; color: Theme.textTertiary }
        VText { text: parent.value; pointSize: 14; font.weight: Font.DemiBold; color: Theme.textSecondary }
    }

    Flickable {
        id: page
        objectName: "maintenancePage"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 56
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: column
            x: 28
            y: 28
            width: page.width - 56
            spacing: 16

            SectionHeader {
                Layout.fillWidth: true
                Layout.rightMargin: 44
                title: qsTr("Maintenance")
                subtitle: qsTr("Live monitors and real one-click maintenance.")
                details: qsTr("Tasks that need administrator rights run through Velmora’s helper. You approve it once, then it’s just a button.")
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 14
                CardBackground {
                    objectName: "memoryCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    padding: 16
                    ColumnLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 10
                        RowLayout {
                            spacing: 8
                            SymbolImage { symbol: "memorychip"; tint: Theme.textPrimary }
                            VText { text: qsTr("Memory Pressure"); font.weight: Font.DemiBold }
                            VText {
                                visible: maintenance.memory.total !== undefined
                                text: qsTr("of ") + (maintenance.memory.total ?? "")
                                color: Theme.textTertiary
                            }
                            Item { Layout.fillWidth: true }
                            StatusChip {
                                visible: maintenance.memory.level !== undefined
                                text: maintenance.memory.level ?? ""
                                color: maintenance.memory.level === "High" ? Theme.danger
                                     : maintenance.memory.level === "Elevated" ? Theme.warning : Theme.good
                            }
                        }
                        VText {
                            visible: maintenance.memory.total === undefined
                            text: qsTr("Reading memory…")
                            color: Theme.textTertiary
                        }
                        UsageBar {
                            visible: maintenance.memory.total !== undefined
                            Layout.fillWidth: true
                            fraction: maintenance.memory.pressure ?? 0
                            color: maintenance.memory.level === "High" ? Theme.danger
                                 : maintenance.memory.level === "Elevated" ? Theme.warning : Theme.good
                        }
                        RowLayout {
                            visible: maintenance.memory.total !== undefined
                            spacing: 22
                            Figure { label: qsTr("Apps"); value: maintenance.memory.apps ?? "" }
                            Figure { label: qsTr("Wired"); value: maintenance.memory.wired ?? "" }
                            Figure { label: qsTr("Compressed"); value: maintenance.memory.compressed ?? "" }
                            Figure { objectName: "cachedFiles"; label: qsTr("Cached Files"); value: maintenance.memory.cached ?? "" }
                        }
                    }
                }
                CardBackground {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    padding: 16
                    ColumnLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 10
                        RowLayout {
                            spacing: 8
                            SymbolImage { symbol: "internaldrive"; tint: Theme.textPrimary }
                            VText { text: qsTr("Storage"); font.weight: Font.DemiBold }
                            VText {
                                visible: maintenance.disk.total !== undefined
                                text: qsTr("of ") + (maintenance.disk.total ?? "")
                                color: Theme.textTertiary
                            }
                            InfoHint {
                                popoverWidth: 300
                                text: qsTr("Purgeable is what macOS estimates it could free under pressure — often filesystem accounting rather than deletable files. Reclaiming it may return nothing, and the result will say so.")
                            }
                            Item { Layout.fillWidth: true }
                        }
                        VText {
                            visible: maintenance.disk.total === undefined
                            text: qsTr("Reading volumes…")
                            color: Theme.textTertiary
                        }
                        UsageBar {
                            visible: maintenance.disk.total !== undefined
                            Layout.fillWidth: true
                            fraction: maintenance.disk.fill ?? 0
                            color: Theme.accent
                        }
                        RowLayout {
                            visible: maintenance.disk.total !== undefined
                            spacing: 22
                            Figure { label: qsTr("Free"); value: maintenance.disk.free ?? "" }
                            Figure { label: qsTr("Purgeable"); value: maintenance.disk.purgeable ?? "" }
                        }
                    }
                }
            }

            CardBackground {
                objectName: "helperBanner"
                visible: maintenance.helperState !== 2
                Layout.fillWidth: true
                padding: 14
                RowLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 12
                    SymbolImage { symbol: "shield.lefthalf.filled"; pointSize: 18; tint: Theme.accent }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        VText {
                            objectName: "bannerTitle"
                            text: maintenance.helperState === 1 ? qsTr("One more step — approve the helper")
                                                                : qsTr("Turn on one-click maintenance")
                            pointSize: 13.5
                            font.weight: Font.DemiBold
                        }
                        VText {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            pointSize: 12
                            color: Theme.textSecondary
                            text: maintenance.helperState === 1
                                  ? qsTr("Switch on “Velmora” under Login Items → Allow in the Background. The drive-mounting item is listed separately — that one being on doesn’t cover this. No more prompts after that.")
                                  : qsTr("The buttons below need administrator rights. Install Velmora’s helper once (you’ll approve it in System Settings) and they become one click forever.")
                        }
                    }
                    PillButtonStyle {
                        objectName: "bannerButton"
                        text: maintenance.helperState === 1 ? qsTr("Open Settings") : qsTr("Enable")
                        compact: true
                        // Approving opens the settings, enabling registers: the rows' own step.
                        onClicked: maintenance.taskButton("purgeMemory")
                    }
                }
            }

            VText {
                Layout.topMargin: 6
                text: qsTr("One-click maintenance")
                pointSize: 15
                font.weight: Font.DemiBold
            }

            Repeater {
                model: maintenance.tasks
                CardBackground {
                    id: task
                    objectName: "taskRow"
                    required property var modelData
                    readonly property string key: modelData.key
                    Layout.fillWidth: true
                    padding: 14
                    ColumnLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 8
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            SymbolImage { symbol: task.modelData.symbol; pointSize: 16; tint: Theme.accent }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                RowLayout {
                                    spacing: 6
                                    VText { text: task.modelData.title; font.weight: Font.DemiBold }
                                    InfoHint { text: task.modelData.description; popoverWidth: 300 }
                                }
                                VText {
                                    Layout.fillWidth: true
                                    text: task.modelData.line
                                    pointSize: 12
                                    color: Theme.textSecondary
                                }
                            }
                            ElapsedLabel {
                                objectName: "taskElapsed"
                                visible: task.modelData.running
                                since: new Date(task.modelData.startedMs)
                            }
                            PillButtonStyle {
                                objectName: "taskButton"
                                visible: !task.modelData.running
                                text: task.modelData.button
                                kind: "quiet"
                                compact: true
                                onClicked: maintenance.taskButton(task.key)
                            }
                        }
                        ColumnLayout {
                            objectName: "liveLine"
                            visible: task.modelData.running
                            Layout.fillWidth: true
                            Layout.leftMargin: 34
                            spacing: 4
                            RowLayout {
                                spacing: 10
                                VText {
                                    objectName: "stepText"
                                    text: task.modelData.step ?? ""
                                    pointSize: 12
                                    color: Theme.accent
                                }
                                VText {
                                    text: task.modelData.valueText ?? ""
                                    pointSize: 12
                                    font.weight: Font.DemiBold
                                }
                                VText {
                                    text: task.modelData.detailText ?? ""
                                    pointSize: 11
                                    color: Theme.textTertiary
                                }
                            }
                            UsageBar {
                                visible: (task.modelData.fraction ?? -1) >= 0
                                Layout.fillWidth: true
                                fraction: Math.max(0, task.modelData.fraction ?? 0)
                            }
                        }
                        RowLayout {
                            visible: task.modelData.hasResult
                            Layout.fillWidth: true
                            Layout.leftMargin: 34
                            spacing: 8
                            SymbolImage {
                                Layout.alignment: Qt.AlignTop
                                symbol: task.modelData.resultOk ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                                tint: task.modelData.resultOk ? Theme.good : Theme.warning
                            }
                            VText {
                                objectName: "resultText"
                                Layout.fillWidth: true
                                text: task.modelData.resultMessage ?? ""
                                pointSize: 12
                                color: Theme.textSecondary
                                wrapMode: Text.Wrap
                                maximumLineCount: 3
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
            }

            CardBackground {
                id: mailPanel
                objectName: "mailPanel"
                visible: maintenance.mailForm !== ""
                Layout.fillWidth: true
                padding: 14
                readonly property bool needsAccess: maintenance.mailForm === "fullDisk"
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        SymbolImage {
                            symbol: "envelope"
                            pointSize: 16
                            tint: mailPanel.needsAccess ? Theme.textSecondary : Theme.accent
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            RowLayout {
                                spacing: 8
                                VText { text: qsTr("Speed up Mail"); font.weight: Font.DemiBold }
                                StatusChip {
                                    objectName: "mailAccessChip"
                                    visible: mailPanel.needsAccess
                                    text: qsTr("Needs Full Disk Access")
                                    color: Theme.warning
                                }
                            }
                            VText {
                                objectName: "mailText"
                                Layout.fillWidth: true
                                text: mailPanel.needsAccess
                                      ? qsTr("Mail’s search database sits in a macOS-protected area. Grant Velmora Full Disk Access to compact and reindex it here, then relaunch.")
                                      : qsTr("Compacts and reindexes Mail’s search database (Envelope Index) — the fix for slow search and a sluggish Mail. Quits Mail first; conversations are untouched.")
                                pointSize: 12
                                color: Theme.textSecondary
                                wrapMode: Text.Wrap
                            }
                        }
                        PillButtonStyle {
                            objectName: "mailOpenAccess"
                            visible: mailPanel.needsAccess
                            text: qsTr("Open Full Disk Access")
                            kind: "quiet"
                            compact: true
                            onClicked: maintenance.openSettings()
                        }
                        ElapsedLabel {
                            objectName: "mailElapsed"
                            visible: !mailPanel.needsAccess && maintenance.mailRunning
                            since: new Date(root.mailStarted)
                        }
                        PillButtonStyle {
                            objectName: "mailRun"
                            visible: !mailPanel.needsAccess && !maintenance.mailRunning
                            text: qsTr("Run")
                            kind: "quiet"
                            compact: true
                            onClicked: {
                                root.mailStarted = Date.now()
                                maintenance.optimizeMail()
                            }
                        }
                    }
                    RowLayout {
                        visible: maintenance.mailHasResult
                        Layout.leftMargin: 34
                        Layout.fillWidth: true
                        spacing: 8
                        SymbolImage {
                            symbol: maintenance.mailResultOk ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                            tint: maintenance.mailResultOk ? Theme.good : Theme.warning
                        }
                        VText {
                            objectName: "mailResult"
                            Layout.fillWidth: true
                            text: maintenance.mailResultText
                            pointSize: 12
                            color: Theme.textSecondary
                            wrapMode: Text.Wrap
                            maximumLineCount: 3
                        }
                    }
                }
            }
        }
    }
}
