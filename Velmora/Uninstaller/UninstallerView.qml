pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App
import Velmora.Scan
import Velmora.Uninstaller

// Removes one application with everything it left behind: choose it from the list, review the
// plan, clean. A running application is asked to quit first.
Item {
    id: root
    required property AppState appState

    readonly property UninstallerModel model: uninstaller
    readonly property ScanSession session: uninstaller.session
    readonly property string phase: uninstaller.session.phase

    UninstallerModel {
        id: uninstaller
        objectName: "uninstallerModel"
        appState: root.appState
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 16
        SectionHeader {
            Layout.fillWidth: true
            Layout.rightMargin: 120
            title: qsTr("Uninstaller")
            subtitle: qsTr("Remove an app and everything it scattered across your Library.")
            details: qsTr("Covers caches, preferences, saved states and containers. Nothing is deleted until you review the list.")
        }
        StepFlowHeader {
            objectName: "stepHeader"
            steps: [qsTr("Choose App"), qsTr("Review"), qsTr("Clean")]
            current: uninstaller.currentStep
        }

        // The list.
        ColumnLayout {
            objectName: "appList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.phase === "idle"
            spacing: 12
            StatRail {
                Layout.fillWidth: true
                icon: "square.grid.2x2"
                title: qsTr("Apps installed")
                value: uninstaller.installedText
                color: Theme.accent
                StatRailBar {
                    objectName: "sourceBar"
                    segments: [
                        StatSegment { label: uninstaller.sourceSegments[0].label; count: uninstaller.sourceSegments[0].count; color: Theme.accent },
                        StatSegment { label: uninstaller.sourceSegments[1].label; count: uninstaller.sourceSegments[1].count; color: Theme.good },
                        StatSegment { label: uninstaller.sourceSegments[2].label; count: uninstaller.sourceSegments[2].count; color: Theme.warning },
                        StatSegment { label: uninstaller.sourceSegments[3].label; count: uninstaller.sourceSegments[3].count; color: Theme.textTertiary }
                    ]
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 14
                Rectangle {
                    Layout.preferredWidth: 240
                    Layout.preferredHeight: 28
                    radius: height / 2
                    color: Theme.well
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 10
                        spacing: 6
                        SymbolImage {
                            symbol: "magnifyingglass"
                            pointSize: 10
                            tint: Theme.textTertiary
                        }
                        TextField {
                            objectName: "appSearch"
                            Layout.fillWidth: true
                            placeholderText: qsTr("Search apps…")
                            placeholderTextColor: Theme.textTertiary
                            color: Theme.textPrimary
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                            padding: 0
                            background: null
                            text: uninstaller.search
                            onTextEdited: uninstaller.search = text
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                ToggleSwitch {
                    objectName: "lockedSwitch"
                    compact: true
                    checked: uninstaller.showSystem
                    onToggled: uninstaller.showSystem = checked
                    text: qsTr("Locked apps")
                    HoverHandler {
                        id: lockedHover
                    }
                    ToolTip.visible: lockedHover.hovered
                    ToolTip.delay: 700
                    ToolTip.text: uninstaller.lockedHelp
                }
            }
            GridView {
                id: grid
                objectName: "appGrid"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                readonly property int columns: Math.max(1, Math.floor((width + 10) / (220 + 10)))
                cellWidth: width / columns
                cellHeight: 74
                model: uninstaller.visibleApps
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Item {
                    id: cell
                    required property var modelData
                    width: grid.cellWidth
                    height: grid.cellHeight
                    AppCell {
                        anchors.fill: parent
                        anchors.rightMargin: 10
                        anchors.bottomMargin: 10
                        app: cell.modelData
                        onChosen: path => uninstaller.selectApp(path)
                    }
                }
            }
        }

        ScanningView {
            objectName: "uninstallScanning"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.phase === "scanning" || root.phase === "cleaning"
            status: root.phase === "cleaning" ? qsTr("Uninstalling…") : root.session.status
            onCancelRequested: if (root.phase === "scanning") uninstaller.cancelScan()
        }

        ReviewPage {
            objectName: "reviewPage"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.phase === "results"
            model: uninstaller
            onUninstallRequested: confirm.present(root.session.selectedItemRows())
        }

        DoneView {
            objectName: "uninstallDone"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.phase === "done"
            freed: root.session.freed
            failed: root.session.failed
            doneTitle: uninstaller.doneTitle
            onContinued: uninstaller.continueAfterDone()
        }
    }

    ConfirmSheet {
        id: confirm
        feature: "Uninstaller"
        confirmTitle: qsTr("Uninstall")
        onConfirmed: uninstaller.runUninstall()
    }
    QuitAppSheet {
        model: uninstaller
    }
}
