pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App
import Velmora.Scan

// The home screen: a greeting, Smart Scan, the memory and storage cards, and Empty Trash. Once a
// Smart Scan runs, its region takes the place of everything below the header.
Item {
    id: root
    required property AppState appState
    readonly property string cardsSource: "qrc:/Velmora/UsageScreens/DashboardUsageCards.qml"
    readonly property bool shown: root.appState.selection === "dashboard"
    // The parts, for tests and pictures.
    readonly property alias session: smartScan
    readonly property alias model: dashboard
    readonly property alias confirmSheet: sheet

    ScanSession {
        id: smartScan
        objectName: "smartScanSession"
        feature: "Smart Scan"
    }
    DashboardModel {
        id: dashboard
        appState: root.appState
        active: root.shown
    }
    onShownChanged: {
        if (root.shown && UserDefaults.boolFor("debugAutoScan") && smartScan.phase === "idle")
            root.startSmartScan()
    }
    Component.onCompleted: {
        if (root.shown && UserDefaults.boolFor("debugAutoScan") && smartScan.phase === "idle")
            root.startSmartScan()
    }
    // Going back to the dashboard from its results or summary starts afresh.
    Connections {
        target: root.appState
        function onNavigationTickChanged() {
            if (root.shown && (smartScan.phase === "results" || smartScan.phase === "done"))
                smartScan.reset()
        }
    }

    function startSmartScan() { ScanStarter.startSmartScan(smartScan, root.appState) }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        ColumnLayout {
            width: scroll.availableWidth - 56
            x: 28
            y: 28
            spacing: 16

            ColumnLayout {
                spacing: 4
                Layout.rightMargin: 120
                VText {
                    objectName: "greeting"
                    text: ScanText.greeting()
                    pointSize: 26
                    font.weight: Font.Bold
                }
                VText {
                    Layout.fillWidth: true
                    text: qsTr("Everything Velmora removes goes to the Trash — always reviewable, always recoverable.")
                    pointSize: 13
                    color: Theme.textSecondary
                    wrapMode: Text.Wrap
                }
            }

            SmartScanRegion {
                visible: smartScan.phase !== "idle"
                Layout.fillWidth: true
                appState: root.appState
                session: smartScan
                onCleanRequested: sheet.present(smartScan.selectedItemRows())
            }

            // The Smart Scan card.
            Rectangle {
                visible: smartScan.phase === "idle"
                Layout.fillWidth: true
                implicitHeight: heroRow.implicitHeight + 40
                radius: 14
                color: Theme.card
                border.width: 1
                border.color: Theme.cardBorder
                RowLayout {
                    id: heroRow
                    anchors.fill: parent
                    anchors.margins: 20
                    spacing: 18
                    Rectangle {
                        implicitWidth: 76
                        implicitHeight: 76
                        radius: 38
                        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
                        SymbolImage {
                            anchors.centerIn: parent
                            symbol: "sparkles"
                            pointSize: 32
                            tint: Theme.accent
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        RowLayout {
                            spacing: 8
                            VText {
                                text: qsTr("Smart Scan")
                                pointSize: 18
                                font.weight: Font.Bold
                            }
                            InfoHint {
                                popoverWidth: 300
                                text: qsTr("Finds caches, logs, crash reports, broken items, and data left behind by apps you’ve already removed.\n\nVelmora pre-ticks an app’s cache only when that app is installed, third-party and not running, plus thumbnail caches macOS rebuilds by itself. Anything still in use stays listed, unticked, for you to decide.")
                            }
                        }
                        VText {
                            Layout.fillWidth: true
                            text: qsTr("Find and clean junk across your Mac. Review, then press Clean.")
                            pointSize: 12.5
                            color: Theme.textSecondary
                            wrapMode: Text.Wrap
                        }
                    }
                    PillButtonStyle {
                        objectName: "scanMyMac"
                        text: qsTr("Scan My Mac")
                        onClicked: root.startSmartScan()
                    }
                }
            }

            // The memory and storage cards: the usage screens' when they are built in, else these.
            Loader {
                id: cards
                readonly property bool provided: ScanText.resourceExists(root.cardsSource)
                visible: cards.provided && smartScan.phase === "idle"
                active: cards.provided
                Layout.fillWidth: true
                Component.onCompleted: {
                    if (cards.provided)
                        cards.setSource(root.cardsSource, { "appState": root.appState })
                }
            }
            RowLayout {
                    visible: !cards.provided && smartScan.phase === "idle"
                    Layout.fillWidth: true
                    spacing: 16
                    StatCard {
                        objectName: "memoryCard"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        title: qsTr("Memory")
                        symbol: "memorychip"
                        headline: dashboard.memoryPressureLabel
                        caption: dashboard.memoryCaption
                        shares: dashboard.memoryShares
                        onExplore: root.appState.navigate("memoryUsage")
                    }
                    StatCard {
                        objectName: "storageCard"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        title: qsTr("Storage")
                        symbol: "internaldrive"
                        headline: dashboard.storageHeadline
                        caption: dashboard.storageCaption
                        shares: dashboard.storageShares
                        onExplore: root.appState.navigate("diskUsage")
                    }
            }

            EmptyTrashCard {
                id: trashCard
                objectName: "emptyTrashCard"
                visible: smartScan.phase === "idle"
                Layout.fillWidth: true
                model: dashboard
            }
            Item { implicitHeight: 12 }
        }
    }

    ConfirmSheet {
        id: sheet
        feature: smartScan.feature
        confirmTitle: qsTr("Clean")
        onConfirmed: smartScan.startClean(root.appState)
    }
}
