pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App
import Velmora.Scan

// Data left behind by apps that are gone: the leftover finder and the stranded folders over one
// scan flow page. Every item count change is the sidebar's badge.
Item {
    id: root
    required property AppState appState

    ScanSession {
        id: leftoverSession
        objectName: "leftoversSession"
        feature: "Leftovers"
    }
    // The badge follows the number of listed items, from the first change on.
    readonly property int itemCount: leftoverSession.itemCount
    onItemCountChanged: root.appState.counts.setCount("leftovers", root.itemCount)

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 16
        SectionHeader {
            Layout.fillWidth: true
            Layout.rightMargin: 120
            title: qsTr("Leftovers")
            subtitle: qsTr("Data left behind by apps that are no longer installed.")
            details: qsTr("Every item in every Library folder is checked, not just the ones named after a bundle identifier. Rows marked Unproven are folders nothing on this Mac claims and nothing proves abandoned — they are listed so you can see them, and they are never selected for you. Review each item before cleaning: shared helpers can look like orphans. Startup registrations are not listed here: an app set to launch from the Trash is a broken state with one right answer, not a judgement call, so Velmora switches those off by itself and records it in Activity.")
        }
        ScanFlowPage {
            Layout.fillWidth: true
            Layout.fillHeight: true
            appState: root.appState
            session: leftoverSession
            cleanTitle: qsTr("Clean Leftovers")
            hero: ScanHero {
                icon: "archivebox"
                title: qsTr("Find orphaned data")
                subtitle: qsTr("Velmora cross-checks every item in every Library folder against the apps actually installed on this Mac.")
                buttonTitle: qsTr("Scan for Leftovers")
                onTriggered: ScanStarter.startLeftovers(leftoverSession, root.appState)
            }
            aboveResults: RowLayout {
                spacing: 8
                SymbolImage {
                    Layout.leftMargin: 12
                    symbol: "info.circle"
                    pointSize: 12
                    tint: Theme.textSecondary
                }
                VText {
                    Layout.fillWidth: true
                    Layout.rightMargin: 12
                    text: qsTr("Every match here is a best guess. If you recognize a name you still use — command-line tools, menu-bar helpers — leave it unselected.")
                    pointSize: 12
                    color: Theme.textSecondary
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
