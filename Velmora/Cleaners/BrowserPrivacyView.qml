pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App
import Velmora.Scan
import Velmora.Cleaners

// Per browser and profile: tick the kinds of data to clear, preview what that is on this
// computer, quit the browsers concerned and move the data to the Trash.
Item {
    id: root
    required property AppState appState
    readonly property ScanSession session: browserSession
    readonly property BrowserPrivacyModel model: privacyModel

    ScanSession {
        id: browserSession
        objectName: "browserSession"
        feature: "Browser Privacy"
        onPhaseChanged: if (browserSession.phase === "idle") privacyModel.refresh()
    }
    BrowserPrivacyModel {
        id: privacyModel
        session: browserSession
        appState: root.appState
        fullDiskGranted: root.appState.fullDisk.isGranted
    }
    Component.onCompleted: {
        root.appState.permissions.refresh()
        privacyModel.refresh()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 16
        SectionHeader {
            Layout.fillWidth: true
            Layout.rightMargin: 120
            title: qsTr("Browser Privacy")
            subtitle: qsTr("Clear history, cookies and caches per browser and profile.")
            details: qsTr("Browsers must be quit before cleaning, and every file goes to the Trash whole \u2014 that\u2019s what keeps it safe: nothing is edited in place, and everything can be put back from Activity.")
        }
        ScanFlowPage {
            id: flow
            Layout.fillWidth: true
            Layout.fillHeight: true
            appState: root.appState
            session: browserSession
            cleanTitle: qsTr("Clean")
            cleanBlocked: privacyModel.runningSelectedNames.length > 0
            cleanOnConfirm: false
            onConfirmed: privacyModel.cleanConfirmed(root.appState)
            cleaningStatus: qsTr("Moving files to the Trash\u2026")
            doneTitle: qsTr("Browsers cleaned")
            emptyTitle: qsTr("Nothing to clean")
            emptyMessage: qsTr("The selected categories are already empty.")
            emptyOffersBack: true

            hero: ColumnLayout {
                spacing: 12
                EmptyStateView {
                    objectName: "noBrowsers"
                    visible: privacyModel.browsers.length === 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    icon: "safari"
                    title: qsTr("No cleanable browsers found")
                    message: qsTr("Velmora supports Chrome, Edge, Brave, Vivaldi, Opera, Arc, Firefox and Safari.")
                }
                SafariCard {
                    appState: root.appState
                    visible: privacyModel.browsers.length === 0 && !root.appState.fullDisk.isGranted
                    Layout.fillWidth: true
                }
                Flickable {
                    id: cardList
                    objectName: "browserCards"
                    visible: privacyModel.browsers.length > 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    contentHeight: cardColumn.implicitHeight
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    ColumnLayout {
                        id: cardColumn
                        width: cardList.width - 12
                        spacing: 10
                        Repeater {
                            model: privacyModel.browsers
                            delegate: BrowserCard {
                                required property var modelData
                                Layout.fillWidth: true
                                browser: modelData
                                privacy: privacyModel
                            }
                        }
                        SafariCard {
                            Layout.fillWidth: true
                            appState: root.appState
                            visible: !root.appState.fullDisk.isGranted
                        }
                    }
                }
                RowLayout {
                    visible: privacyModel.browsers.length > 0
                    Layout.fillWidth: true
                    spacing: 10
                    MixedTickBox {
                        objectName: "sensitiveToggle"
                        tick: privacyModel.showSensitive ? 2 : 0
                        onToggled: privacyModel.showSensitive = !privacyModel.showSensitive
                    }
                    VText {
                        text: qsTr("Show sensitive options (autofill & saved passwords)")
                        pointSize: 12
                        color: Theme.textSecondary
                        MouseArea {
                            anchors.fill: parent
                            onClicked: privacyModel.showSensitive = !privacyModel.showSensitive
                        }
                    }
                    Item { Layout.fillWidth: true }
                    PillButtonStyle {
                        objectName: "previewClean"
                        text: qsTr("Preview Clean")
                        enabled: privacyModel.canPreview
                        onClicked: privacyModel.startCollection()
                    }
                }
            }

            aboveResults: ColumnLayout {
                spacing: 10
                CardBackground {
                    Layout.fillWidth: true
                    padding: 12
                    RowLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 10
                        SymbolImage { symbol: "trash"; pointSize: 14; tint: Theme.accent }
                        VText {
                            Layout.fillWidth: true
                            text: qsTr("Everything here goes to the Trash, and every item is listed in Activity \u2014 recoverable from either until you empty the Trash.")
                            pointSize: 12
                            color: Theme.textSecondary
                            wrapMode: Text.Wrap
                        }
                        PillButtonStyle {
                            objectName: "resultsBack"
                            text: qsTr("Back")
                            kind: "quiet"
                            compact: true
                            onClicked: browserSession.reset()
                        }
                    }
                }
                CardBackground {
                    objectName: "quitBanner"
                    visible: privacyModel.runningSelectedNames.length > 0
                    Layout.fillWidth: true
                    padding: 12
                    RowLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 10
                        SymbolImage { symbol: "exclamationmark.triangle"; pointSize: 14; tint: Theme.warning }
                        VText {
                            objectName: "quitBannerText"
                            Layout.fillWidth: true
                            text: privacyModel.quitBannerText
                            pointSize: 12
                            color: Theme.textSecondary
                            wrapMode: Text.Wrap
                        }
                        PillButtonStyle {
                            objectName: "quitBrowsers"
                            compact: true
                            enabled: !privacyModel.quitting
                            text: privacyModel.quitting ? qsTr("Quitting\u2026")
                                  : privacyModel.runningSelectedNames.length === 1 ? qsTr("Quit ") + privacyModel.runningSelectedNames[0]
                                  : qsTr("Quit All")
                            onClicked: privacyModel.quitRunningBrowsers()
                        }
                    }
                }
            }
        }
    }
}
