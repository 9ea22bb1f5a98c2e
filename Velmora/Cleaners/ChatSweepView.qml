pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App
import Velmora.Scan
import Velmora.Cleaners

// The media and web caches of chat applications (and, with full disk access, Messages'
// attachments) over one scan flow page, with a banner that asks to quit the running ones.
Item {
    id: root
    required property AppState appState
    readonly property ScanSession session: chatSession
    readonly property ChatSweepModel model: chats
    property bool messagesOlderThanOn: false
    property date messagesCutoff: new Date(Date.now() - 7776000 * 1000)

    ScanSession {
        id: chatSession
        objectName: "chatSession"
        feature: "Chat Apps"
    }
    ChatSweepModel {
        id: chats
        appState: root.appState
    }
    Component.onCompleted: root.appState.permissions.refresh()

    function startScan() {
        chats.startScan(chatSession, root.appState.fullDisk.isGranted, root.messagesOlderThanOn, root.messagesCutoff)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 16
        SectionHeader {
            Layout.fillWidth: true
            Layout.rightMargin: 120
            title: qsTr("Chat Apps")
            subtitle: qsTr("Clear cached media and web caches from chat apps.")
            details: qsTr("Your conversations live on the service and are not touched. Apps may re-download media as needed.")
        }
        ScanFlowPage {
            Layout.fillWidth: true
            Layout.fillHeight: true
            appState: root.appState
            session: chatSession
            cleanTitle: qsTr("Sweep Caches")
            hero: Item {
                ColumnLayout {
                    anchors.centerIn: parent
                    width: Math.min(parent.width, 560)
                    spacing: 4
                    ScanHero {
                        Layout.fillWidth: true
                        icon: "bubble.left.and.bubble.right"
                        title: qsTr("Sweep chat caches")
                        subtitle: chats.namesSentence + qsTr(" keep large media caches. Clearing them is safe \u2014 no messages are deleted.")
                        buttonTitle: qsTr("Scan Chat Apps")
                        onTriggered: root.startScan()
                    }
                    CardBackground {
                        objectName: "messagesOption"
                        Layout.fillWidth: true
                        padding: 14
                        ColumnLayout {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            spacing: 10
                            RowLayout {
                                spacing: 10
                                Item {
                                    Layout.alignment: Qt.AlignTop
                                    implicitWidth: 30
                                    implicitHeight: 26
                                    SymbolImage { anchors.centerIn: parent; symbol: "message"; pointSize: 22; tint: Theme.textSecondary }
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 4
                                    RowLayout {
                                        spacing: 8
                                        VText { text: qsTr("Messages"); font.weight: Font.DemiBold }
                                        StatusChip {
                                            visible: !root.appState.fullDisk.isGranted
                                            text: qsTr("Needs Full Disk Access")
                                            color: Theme.warning
                                        }
                                    }
                                    VText {
                                        objectName: "messagesText"
                                        Layout.fillWidth: true
                                        pointSize: 12
                                        color: Theme.textSecondary
                                        wrapMode: Text.Wrap
                                        text: root.appState.fullDisk.isGranted
                                              ? qsTr("Included in the sweep \u2014 clears cached attachments (photos, videos, files). Your conversations (chat.db) are never touched; media re-downloads as needed.")
                                              : qsTr("Messages keeps its attachments in a macOS-protected area. Grant Velmora Full Disk Access to sweep cached attachments here, then relaunch. Conversations are never touched.")
                                    }
                                }
                                PillButtonStyle {
                                    visible: !root.appState.fullDisk.isGranted
                                    text: qsTr("Open Full Disk Access")
                                    compact: true
                                    onClicked: root.appState.permissions.request("fullDisk")
                                }
                            }
                            RowLayout {
                                visible: root.appState.fullDisk.isGranted
                                spacing: 8
                                MixedTickBox {
                                    objectName: "olderThanToggle"
                                    tick: root.messagesOlderThanOn ? 2 : 0
                                    onToggled: root.messagesOlderThanOn = !root.messagesOlderThanOn
                                }
                                VText { text: qsTr("Only attachments older than"); pointSize: 12 }
                                TextField {
                                    objectName: "cutoffField"
                                    enabled: root.messagesOlderThanOn
                                    opacity: enabled ? 1 : 0.4
                                    implicitWidth: 120
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                    color: Theme.textPrimary
                                    inputMask: "9999-99-99"
                                    text: Qt.formatDate(root.messagesCutoff, "yyyy-MM-dd")
                                    background: Rectangle { radius: 6; color: Theme.raised }
                                    // Dates up to today; anything else keeps the last good date.
                                    onEditingFinished: {
                                        const d = Date.fromLocaleString(Qt.locale(), text, "yyyy-MM-dd")
                                        if (!isNaN(d.getTime()) && d <= new Date()) root.messagesCutoff = d
                                        text = Qt.formatDate(root.messagesCutoff, "yyyy-MM-dd")
                                    }
                                }
                            }
                        }
                    }
                }
            }
            aboveResults: CardBackground {
                objectName: "chatRunningBanner"
                visible: chats.runningNames.length > 0
                padding: 12
                implicitHeight: visible ? implicitContentHeight + 24 : 0
                RowLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 10
                    SymbolImage { symbol: "exclamationmark.triangle"; pointSize: 14; tint: Theme.warning }
                    VText {
                        objectName: "chatRunningText"
                        Layout.fillWidth: true
                        pointSize: 12
                        wrapMode: Text.Wrap
                        text: chats.bannerText
                    }
                    PillButtonStyle {
                        objectName: "quitChats"
                        compact: true
                        enabled: !chats.quitting
                        text: chats.quitting ? qsTr("Quitting\u2026")
                              : chats.runningNames.length === 1 ? qsTr("Quit ") + chats.runningNames[0] : qsTr("Quit All")
                        onClicked: chats.quitRunningChatApps()
                    }
                }
            }
        }
    }
}
