pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.DuplicatesScreens

// The sets of identical files, one card each; an open card shows the kept copy and the extras
// with their ticks, "Keep this one", preview and reveal.
ListView {
    id: root
    required property DuplicatesController controller
    // Ids of the open cards; the first set opens when the list appears.
    property var expanded: ({})
    signal preview(string path)

    objectName: "duplicateGroupList"
    clip: true
    spacing: 10
    model: root.controller.groups
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    footer: Item { width: 1; height: 8 }
    Component.onCompleted: {
        const id = root.controller.firstGroupId()
        if (id.length > 0) {
            const first = {}
            first[id] = true
            root.expanded = first
        }
    }

    function toggleOpen(id) {
        const next = Object.assign({}, root.expanded)
        if (next[id]) delete next[id]
        else next[id] = true
        root.expanded = next
    }

    delegate: Rectangle {
        id: card
        required property string groupId
        required property string keeperName
        required property int memberCount
        required property double fileSize
        required property double selectedBytes
        required property double reclaimable
        required property bool freesNothing
        readonly property bool open: root.expanded[card.groupId] === true
        objectName: "groupCard"
        width: root.width - 14
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: Theme.cardBorder
        implicitHeight: cardColumn.implicitHeight

        Column {
            id: cardColumn
            width: parent.width
            Item {
                objectName: "groupHeader"
                width: parent.width
                height: headerRow.implicitHeight + 24
                RowLayout {
                    id: headerRow
                    x: 16
                    width: parent.width - 32
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    SymbolImage {
                        Layout.preferredWidth: 22
                        symbol: card.freesNothing ? "link" : "doc.on.doc"
                        pointSize: 15
                        tint: card.freesNothing ? Theme.textTertiary : Theme.accent
                    }
                    Column {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        spacing: 1
                        VText {
                            width: parent.width
                            text: card.keeperName
                            pointSize: 13.5
                            font.weight: Font.DemiBold
                            elide: Text.ElideMiddle
                        }
                        VText {
                            text: card.memberCount + " identical copies · " + root.controller.formatBytes(card.fileSize) + " each"
                            pointSize: 11
                            color: Theme.textTertiary
                        }
                    }
                    StatusChip {
                        visible: card.freesNothing
                        text: "Frees 0 bytes"
                        color: Theme.warning
                    }
                    Column {
                        visible: !card.freesNothing
                        VText {
                            anchors.right: parent.right
                            text: root.controller.formatBytes(card.selectedBytes)
                            pointSize: 13
                            font.weight: Font.DemiBold
                            color: card.selectedBytes > 0 ? Theme.accent : Theme.textTertiary
                        }
                        VText {
                            anchors.right: parent.right
                            text: "of " + root.controller.formatBytes(card.reclaimable)
                            pointSize: 10
                            color: Theme.textTertiary
                        }
                    }
                    SymbolImage {
                        symbol: "chevron.right"
                        pointSize: 10
                        tint: Theme.textTertiary
                        rotation: card.open ? 90 : 0
                        Behavior on rotation { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: root.toggleOpen(card.groupId)
                }
            }
            Rectangle {
                visible: card.open
                width: parent.width
                height: 1
                color: Theme.cardBorder
            }
            Repeater {
                model: card.open ? root.controller.membersOf(card.groupId, root.controller.revision) : []
                delegate: Rectangle {
                    id: copyRow
                    required property var modelData
                    objectName: copyRow.modelData.isKeeper ? "keeperRow" : "copyRow"
                    width: cardColumn.width
                    implicitHeight: rowLayout.implicitHeight + 14
                    color: copyRow.modelData.isKeeper ? Qt.rgba(Theme.good.r, Theme.good.g, Theme.good.b, 0.05) : "transparent"
                    radius: 0
                    RowLayout {
                        id: rowLayout
                        x: 16
                        width: parent.width - 32
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 11
                        Item {
                            Layout.preferredWidth: 22
                            Layout.preferredHeight: 22
                            TickBox {
                                objectName: copyRow.modelData.isKeeper ? "keeperMark" : "tick"
                                anchors.centerIn: parent
                                keeper: copyRow.modelData.isKeeper
                                ticked: copyRow.modelData.ticked
                                enabled: copyRow.modelData.canTick
                                opacity: copyRow.modelData.canTick || copyRow.modelData.isKeeper ? 1 : 0.4
                                ToolTip.text: copyRow.modelData.isKeeper ? "This copy stays. Every set keeps one." : ""
                                ToolTip.visible: keeperHover.hovered && ToolTip.text.length > 0
                                ToolTip.delay: 700
                                HoverHandler { id: keeperHover }
                                onToggled: root.controller.toggle(card.groupId, copyRow.modelData.id)
                            }
                        }
                        Column {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            spacing: 1
                            Row {
                                spacing: 6
                                VText {
                                    text: copyRow.modelData.name
                                    pointSize: 12.5
                                    font.weight: Font.Medium
                                }
                                StatusChip {
                                    visible: copyRow.modelData.isKeeper
                                    text: "Keeping"
                                    color: Theme.good
                                }
                            }
                            VText {
                                width: parent.width
                                text: copyRow.modelData.folder
                                pointSize: 10.5
                                color: Theme.textTertiary
                                elide: Text.ElideMiddle
                            }
                            VText {
                                visible: text.length > 0
                                width: parent.width
                                text: copyRow.modelData.note
                                pointSize: 10
                                color: copyRow.modelData.noteWarning ? Theme.warning : Theme.textTertiary
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                            }
                        }
                        PillButtonStyle {
                            visible: !copyRow.modelData.isKeeper
                            objectName: "keepThisOne"
                            text: "Keep this one"
                            kind: "quiet"
                            compact: true
                            ToolTip.text: "Keep this copy instead, and offer the current one for removal."
                            ToolTip.visible: hovered
                            onClicked: root.controller.setKeeper(card.groupId, copyRow.modelData.id)
                        }
                        IconButton {
                            system: "eye"
                            help: "Preview"
                            onClicked: root.preview(copyRow.modelData.path)
                        }
                        IconButton {
                            system: "folder"
                            help: "Show in File Manager"
                            onClicked: root.controller.reveal(copyRow.modelData.path)
                        }
                    }
                }
            }
        }
    }
}
