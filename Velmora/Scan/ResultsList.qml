pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.Scan

// The groups a session found, one card per group with a three-state tick, its size and a
// chevron; an open card lists its items with their ticks, paths, details, risk chips and sizes.
ListView {
    id: root
    required property ScanSession session

    objectName: "resultsList"
    clip: true
    spacing: 0
    bottomMargin: 8
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    // The rows of this list (groups and the items of open groups); it keeps which groups are open.
    readonly property var rows: root.session.newResultRows(root)
    model: root.rows
    // Each time the list is shown its cards open anew: the first only when there are more than three.
    onVisibleChanged: if (root.visible) root.rows.applyDefaultExpansion()

    delegate: Item {
        id: row
        required property int index
        required property string kind
        required property int groupIndex
        required property string title
        required property string symbol
        required property int count
        required property double size
        required property int tick
        required property bool expanded
        required property bool last
        required property string itemId
        required property string name
        required property string path
        required property string fullPath
        required property string detail
        required property int risk
        readonly property bool header: row.kind === "group"

        objectName: row.header ? "group-" + row.title : "item-" + row.name
        width: ListView.view.width
        // A card's rows sit on one card; 10 pt between cards.
        height: content.implicitHeight + (row.last ? 10 : 0)

        // The card's fill for this row: rounded at the card's top (header) and bottom (last row).
        Rectangle {
            id: fill
            width: parent.width
            height: content.implicitHeight
            color: Theme.card
            radius: (row.header || row.last) ? 14 : 0
            border.width: 1
            border.color: Theme.cardBorder
            // Squares off the corners that lie inside the card.
            Rectangle {
                visible: !(row.header && row.last)
                x: 1
                width: parent.width - 2
                height: 16
                color: Theme.card
                y: row.header ? parent.height - height : 0
            }
            Rectangle {
                visible: !row.header
                width: parent.width
                height: 1
                color: row.index > 0 ? Theme.cardBorder : "transparent"
                opacity: 0.6
            }
        }

        ColumnLayout {
            id: content
            width: parent.width
            spacing: 0

            // The group header: a click anywhere but the tick opens or closes the card.
            Item {
                visible: row.header
                Layout.fillWidth: true
                implicitHeight: row.header ? headerRow.implicitHeight + 24 : 0
                MouseArea {
                    objectName: "groupToggle"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.rows.toggleExpanded(row.groupIndex)
                }
                RowLayout {
                    id: headerRow
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 12
                    MixedTickBox {
                        objectName: "groupTick"
                        tick: row.tick
                        side: 16
                        onToggled: root.session.clickGroupTick(row.groupIndex)
                    }
                    Item {
                        implicitWidth: 22
                        implicitHeight: 20
                        SymbolImage {
                            anchors.centerIn: parent
                            symbol: row.symbol
                            pointSize: 15
                            tint: Theme.accent
                        }
                    }
                    VText {
                        text: row.title
                        pointSize: 13.5
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        Layout.maximumWidth: root.width * 0.5
                    }
                    Rectangle {
                        implicitWidth: countText.implicitWidth + 14
                        implicitHeight: countText.implicitHeight + 4
                        radius: height / 2
                        color: Theme.well
                        VText {
                            id: countText
                            anchors.centerIn: parent
                            text: String(row.count)
                            pointSize: 11
                            font.weight: Font.DemiBold
                            color: Theme.textTertiary
                        }
                    }
                    Item { Layout.fillWidth: true }
                    VText {
                        text: ScanText.bytes(row.size)
                        pointSize: 12.5
                        font.weight: Font.DemiBold
                        color: Theme.textSecondary
                    }
                    VText {
                        text: "\u203A"
                        pointSize: 15
                        font.weight: Font.Bold
                        color: Theme.textTertiary
                        rotation: row.expanded ? 90 : 0
                        Behavior on rotation { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
                    }
                }
            }

            // An item row; its context menu reveals the file.
            Item {
                visible: !row.header
                Layout.fillWidth: true
                implicitHeight: row.header ? 0 : itemRow.implicitHeight + 14
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.RightButton
                    onClicked: menu.popup()
                }
                Menu {
                    id: menu
                    MenuItem {
                        text: qsTr("Show in File Manager")
                        onTriggered: ScanText.reveal(row.fullPath)
                    }
                }
                RowLayout {
                    id: itemRow
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 12
                    MixedTickBox {
                        objectName: "itemTick"
                        tick: row.tick
                        onToggled: root.session.toggleItem(row.itemId)
                    }
                    ColumnLayout {
                        spacing: 1
                        Layout.fillWidth: true
                        Layout.minimumWidth: 80
                        VText {
                            Layout.fillWidth: true
                            text: row.name
                            pointSize: 12.5
                            font.weight: Font.Medium
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        VText {
                            Layout.fillWidth: true
                            text: row.path
                            pointSize: 10.5
                            color: Theme.textTertiary
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                        }
                    }
                    VText {
                        visible: row.detail.length > 0
                        text: row.detail
                        pointSize: 10.5
                        color: Theme.textTertiary
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        Layout.maximumWidth: root.width * 0.32
                    }
                    StatusChip {
                        visible: row.risk > 0
                        text: row.risk === 1 ? qsTr("Review") : row.risk === 2 ? qsTr("Sensitive") : qsTr("Unproven")
                        color: row.risk === 1 ? Theme.warning : row.risk === 2 ? Theme.danger : Theme.textTertiary
                    }
                    VText {
                        Layout.preferredWidth: 76
                        horizontalAlignment: Text.AlignRight
                        text: ScanText.bytes(row.size)
                        pointSize: 11.5
                        font.weight: Font.Medium
                        color: Theme.textSecondary
                    }
                }
            }
        }
    }
}
