pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.Scan
import Velmora.DrivesScreens

// One saved drive on a card: protocol badge, name with chips, address, live status, and its
// buttons. The row only asks: the screen does the work.
CardBackground {
    id: root
    required property string driveId
    required property string title
    required property string address
    required property int protoIndex
    required property string stateKind
    required property string statusText
    required property bool autoConnect
    required property bool readOnly
    signal toggle()
    signal reveal()
    signal edit()
    signal remove()

    readonly property color protoColor: Protocols.colors[root.protoIndex]
    readonly property bool connected: root.stateKind === "connected"
    readonly property bool connecting: root.stateKind === "connecting"
    readonly property color stateColor: {
        switch (root.stateKind) {
        case "connected": return Theme.good
        case "connecting": return Theme.accent
        case "failed": return Theme.danger
        case "unavailable":
        case "waiting": return Theme.warning
        default: return Theme.textTertiary
        }
    }
    // When this row began showing its connecting status; restarts with each attempt.
    property date connectStarted: new Date()
    onConnectingChanged: if (root.connecting) root.connectStarted = new Date()

    objectName: "connectionRow"
    padding: 16
    contentHeight: content.implicitHeight

    Rectangle {
        x: -root.leftPadding + 1
        y: 12 - root.topPadding
        width: 3
        height: root.height - 24
        radius: 2
        color: root.stateColor
        opacity: root.connected ? 1 : 0
    }

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 14

        Rectangle {
            implicitWidth: 46
            implicitHeight: 46
            radius: 11
            color: Qt.rgba(root.protoColor.r, root.protoColor.g, root.protoColor.b, 0.16)
            SymbolImage {
                anchors.centerIn: parent
                symbol: Protocols.symbols[root.protoIndex]
                pointSize: 16
                tint: root.protoColor
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                spacing: 7
                VText {
                    objectName: "rowTitle"
                    Layout.maximumWidth: 340
                    text: root.title
                    pointSize: 14
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                StatusChip { text: Protocols.shortNames[root.protoIndex]; color: root.protoColor }
                StatusChip { visible: root.autoConnect; text: "AUTO"; color: Theme.accent }
                StatusChip { visible: root.readOnly; text: "READ-ONLY"; color: Theme.textTertiary }
                Item { Layout.fillWidth: true }
            }
            VText {
                objectName: "rowAddress"
                Layout.fillWidth: true
                text: root.address
                pointSize: 11.5
                color: Theme.textSecondary
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Rectangle {
                    implicitWidth: 7
                    implicitHeight: 7
                    radius: 3.5
                    color: root.stateColor
                }
                VText {
                    objectName: "rowStatus"
                    Layout.fillWidth: !root.connecting
                    text: root.statusText
                    pointSize: 11
                    color: root.connected ? Theme.good : Theme.textSecondary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                ElapsedLabel {
                    visible: root.connecting
                    since: root.connectStarted
                }
                Item { Layout.fillWidth: root.connecting }
            }
        }

        RowLayout {
            Layout.leftMargin: 8
            spacing: 8
            IconButton {
                objectName: "revealButton"
                visible: root.connected
                system: "arrow.up.forward.app"
                help: qsTr("Show in Files")
                onClicked: root.reveal()
            }
            PillButtonStyle {
                objectName: "toggleButton"
                compact: true
                kind: root.connected || root.connecting ? "quiet" : "primary"
                text: root.connected ? qsTr("Disconnect") : root.connecting ? "…" : qsTr("Connect")
                enabled: !root.connecting && root.stateKind !== "unavailable"
                onClicked: root.toggle()
            }
            IconButton {
                objectName: "editButton"
                system: "pencil"
                help: qsTr("Edit")
                onClicked: root.edit()
            }
            IconButton {
                objectName: "removeButton"
                system: "trash"
                help: qsTr("Remove")
                tint: Theme.danger
                onClicked: root.remove()
            }
        }
    }
}
