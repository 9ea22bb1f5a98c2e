pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.App
import Velmora.Shell
import Velmora.UsageScreens

// The Disk Usage section: the chosen volume's card, the notice about space the walk could not
// read, and the usage browser of the volume with the drive picker as its first crumb.
Item {
    id: screen
    required property AppState appState
    readonly property alias model: disk

    DiskUsageScreen {
        id: disk
        shown: screen.appState.selection === "diskUsage"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 14

        SectionHeader {
            Layout.fillWidth: true
            title: "Disk Usage"
            subtitle: "Where your storage actually went \u2014 the whole volume, folder by folder, file by file."
            PillButtonStyle {
                objectName: "measureAgain"
                visible: disk.hasExplorer
                text: disk.measuring ? "Measuring\u2026" : "Measure Again"
                enabled: !disk.measuring
                kind: "quiet"
                compact: true
                onClicked: disk.measureAgain()
                ToolTip.visible: hovered
                ToolTip.delay: 700
                ToolTip.text: "Re-measure the folder you're looking at."
            }
            // Room for the brand mark in the window's corner.
            Item { width: 100; height: 1 }
        }

        // The volume card.
        CardBackground {
            objectName: "volumeCard"
            Layout.fillWidth: true
            padding: 14
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 14
                Rectangle {
                    implicitWidth: 46
                    implicitHeight: 46
                    radius: 11
                    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
                    SymbolImage {
                        anchors.centerIn: parent
                        symbol: disk.cardIcon
                        pointSize: 20
                        tint: Theme.accent
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 5
                    RowLayout {
                        spacing: 7
                        Layout.fillWidth: true
                        VText {
                            objectName: "volumeTitle"
                            text: disk.cardTitle
                            pointSize: 15
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                            Layout.maximumWidth: 320
                        }
                        Repeater {
                            model: disk.cardChips
                            delegate: StatusChip {
                                required property var modelData
                                text: modelData.text
                                color: modelData.color
                            }
                        }
                        Item { Layout.fillWidth: true }
                    }
                    VText {
                        objectName: "volumeDetail"
                        text: disk.cardDetail
                        pointSize: 11.5
                        color: Theme.textSecondary
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
                ColumnLayout {
                    visible: disk.hasCapacity
                    Layout.preferredWidth: 250
                    Layout.leftMargin: 16
                    spacing: 6
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 7
                        radius: 3.5
                        color: Theme.well
                        clip: true
                        Row {
                            anchors.fill: parent
                            Rectangle { width: parent.width * disk.usedShare; height: parent.height; color: Theme.accent; radius: 3.5 }
                            Rectangle {
                                width: parent.width * Math.max(disk.reclaimableShare, 0)
                                height: parent.height
                                color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.3)
                            }
                        }
                    }
                    VText {
                        objectName: "usedFree"
                        Layout.alignment: Qt.AlignRight
                        text: disk.usedFreeSummary
                        pointSize: 11
                        color: Theme.textSecondary
                    }
                }
            }
        }

        // The notice about space the walk could not read.
        CardBackground {
            objectName: "protectedNotice"
            visible: disk.protectedNoticeShown
            Layout.fillWidth: true
            padding: 14
            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 12
                SymbolImage {
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: 26
                    symbol: "lock.shield"
                    pointSize: 18
                    tint: Theme.warning
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3
                    RowLayout {
                        spacing: 8
                        VText { text: disk.protectedHeadline; pointSize: 13.5; font.weight: Font.DemiBold }
                        StatusChip {
                            text: disk.explorerIsBoot ? "Needs Full Disk Access" : "Some folders are protected"
                            color: Theme.warning
                        }
                    }
                    VText {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        pointSize: 12
                        color: Theme.textSecondary
                        text: disk.explorerIsBoot
                              ? "macOS protects Desktop, Documents, Downloads and Mail from apps without Full Disk Access. Grant it, then use Measure Again to see inside them."
                              : "Some folders on this drive are owned by another user or another Mac, so Velmora can\u2019t read inside them. Everything it could measure is shown."
                    }
                }
            }
        }

        UsageBrowserView {
            id: browserView
            visible: disk.hasCapacity
            Layout.fillWidth: true
            Layout.fillHeight: true
            browser: disk.browser
            DrivePicker {
                screenModel: disk
                menuEnabled: screen.appState.selection === "diskUsage"
            }
        }

        RowLayout {
            visible: disk.hasCapacity
            Layout.fillWidth: true
            spacing: 6
            VText {
                objectName: "hintText"
                text: disk.measuring ? "Measuring \u2014 open anything that's already there. Sizes are allocated bytes on disk."
                                     : "Sizes are allocated bytes on disk."
                pointSize: 11
                color: Theme.textTertiary
            }
            Item { Layout.fillWidth: true }
            InfoHint {
                popoverWidth: 300
                text: "Click to go deeper, the breadcrumb to come back up, or switch to List for full paths and Show in File Manager.\n\n"
                      + (disk.explorerIsBoot ? "Anything under \u201CUnaccounted\u201D is what this walk couldn\u2019t read \u2014 grant Velmora Full Disk Access in System Settings \u203A Privacy & Security to see inside the rest."
                                            : "Anything under \u201CUnaccounted\u201D is what this walk couldn\u2019t read on this drive.")
            }
        }

        EmptyStateView {
            objectName: "readingPlaceholder"
            visible: !disk.hasCapacity
            Layout.fillWidth: true
            Layout.fillHeight: true
            icon: "internaldrive"
            title: "Reading this volume\u2026"
            message: "Velmora is asking the filesystem how much space is in use."
        }
    }
}
