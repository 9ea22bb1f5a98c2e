pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.DuplicatesScreens

// The similar-photo groups in two sections, each photo with its thumbnail, a tick and Keep; the
// bar at the bottom counts the ticks and opens the confirmation.
ColumnLayout {
    id: root
    required property DuplicatesController controller
    signal preview(string path)
    signal confirm()

    spacing: 12
    readonly property var bar: root.controller.photoBar

    NoticeStrip {
        Layout.fillWidth: true
        text: "Rotated copies are usually not found — a rotated photo scores about as far from its original as an unrelated photo does, so no cutoff separates them cleanly. Black-and-white versions may or may not be matched. A much smaller copy of a large photo is usually not matched to it. Nothing here is selected for you."
    }

    ListView {
        id: sections
        objectName: "photoSections"
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        spacing: 14
        model: root.controller.photoSections
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        delegate: Column {
            id: section
            required property var modelData
            width: sections.width - 14
            spacing: 10
            Column {
                width: parent.width
                spacing: 2
                VText {
                    objectName: "photoSectionTitle"
                    text: section.modelData.title
                    pointSize: 14
                    font.weight: Font.DemiBold
                }
                VText {
                    width: parent.width
                    text: section.modelData.line
                    color: Theme.textTertiary
                    wrapMode: Text.Wrap
                }
            }
            Repeater {
                model: section.modelData.cards
                delegate: Rectangle {
                    id: card
                    required property var modelData
                    objectName: "photoCard"
                    width: section.width
                    radius: 14
                    color: Theme.card
                    border.width: 1
                    border.color: Theme.cardBorder
                    implicitHeight: cardColumn.implicitHeight + 28
                    Column {
                        id: cardColumn
                        x: 14
                        y: 14
                        width: parent.width - 28
                        spacing: 10
                        RowLayout {
                            width: parent.width
                            spacing: 10
                            StatusChip {
                                text: card.modelData.chip
                                color: card.modelData.same ? Theme.accent : Theme.textTertiary
                            }
                            VText {
                                text: card.modelData.summary
                                color: Theme.textSecondary
                            }
                            Item { Layout.fillWidth: true }
                            VText {
                                text: card.modelData.distance
                                font.family: "monospace"
                                pointSize: 11
                                color: Theme.textTertiary
                                ToolTip.text: "How far apart the pictures are, as the descriptor measures it. 0 is identical; anything above the grouping limit is not grouped at all."
                                ToolTip.visible: distanceHover.hovered
                                HoverHandler { id: distanceHover }
                            }
                        }
                        Row {
                            visible: card.modelData.note.length > 0
                            width: parent.width
                            spacing: 6
                            SymbolImage {
                                symbol: "exclamationmark.triangle"
                                pointSize: 12
                                tint: Theme.warning
                            }
                            VText {
                                width: parent.width - 24
                                text: card.modelData.note
                                color: Theme.warning
                                wrapMode: Text.Wrap
                            }
                        }
                        Flickable {
                            width: parent.width
                            height: strip.implicitHeight
                            contentWidth: strip.implicitWidth
                            clip: true
                            flickableDirection: Flickable.HorizontalFlick
                            Row {
                                id: strip
                                spacing: 12
                                Repeater {
                                    model: card.modelData.members
                                    delegate: Column {
                                        id: member
                                        required property var modelData
                                        objectName: "photoMember"
                                        width: 132
                                        spacing: 3
                                        PhotoThumbnail {
                                            width: 132
                                            height: 132
                                            path: member.modelData.path
                                            borderColor: member.modelData.isKeeper ? Theme.good
                                                         : member.modelData.ticked ? Theme.accent : Theme.cardBorder
                                            borderWidth: member.modelData.isKeeper || member.modelData.ticked ? 2 : 1
                                            Rectangle {
                                                visible: member.modelData.isKeeper
                                                x: 6
                                                y: 6
                                                radius: height / 2
                                                color: Theme.good
                                                implicitWidth: badge.implicitWidth + 12
                                                implicitHeight: badge.implicitHeight + 4
                                                VText {
                                                    id: badge
                                                    anchors.centerIn: parent
                                                    text: "KEEPING"
                                                    pointSize: 9
                                                    font.bold: true
                                                    color: "white"
                                                }
                                            }
                                            TapHandler { onTapped: root.preview(member.modelData.path) }
                                        }
                                        VText {
                                            width: parent.width
                                            text: member.modelData.name
                                            pointSize: 11.5
                                            elide: Text.ElideMiddle
                                        }
                                        VText {
                                            width: parent.width
                                            text: member.modelData.details
                                            pointSize: 10
                                            color: Theme.textTertiary
                                            elide: Text.ElideRight
                                        }
                                        VText {
                                            width: parent.width
                                            text: member.modelData.shortPath
                                            pointSize: 10
                                            color: Theme.textTertiary
                                            elide: Text.ElideMiddle
                                        }
                                        Item {
                                            width: parent.width
                                            height: 24
                                            VText {
                                                visible: member.modelData.isKeeper
                                                anchors.verticalCenter: parent.verticalCenter
                                                text: "Stays where it is"
                                                pointSize: 11
                                                color: Theme.good
                                            }
                                            Row {
                                                visible: !member.modelData.isKeeper
                                                spacing: 8
                                                anchors.verticalCenter: parent.verticalCenter
                                                TickBox {
                                                    objectName: "photoTick"
                                                    anchors.verticalCenter: parent.verticalCenter
                                                    ticked: member.modelData.ticked
                                                    onToggled: root.controller.togglePhoto(member.modelData.id)
                                                    HoverHandler { id: photoTickHover }
                                                    ToolTip.text: "Move this copy to the vault"
                                                    ToolTip.visible: photoTickHover.hovered
                                                    ToolTip.delay: 700
                                                }
                                                PillButtonStyle {
                                                    objectName: "photoKeep"
                                                    text: "Keep"
                                                    kind: "quiet"
                                                    compact: true
                                                    topPadding: 3
                                                    bottomPadding: 3
                                                    onClicked: root.controller.makePhotoKeeper(member.modelData.id, card.modelData.id)
                                                }
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        Layout.fillWidth: true
        radius: 12
        color: Theme.well
        border.width: 1
        border.color: Theme.cardBorder
        implicitHeight: barRow.implicitHeight + 24
        RowLayout {
            id: barRow
            x: 16
            width: parent.width - 32
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Column {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.minimumWidth: 8
                VText {
                    objectName: "photoBarTitle"
                    text: root.bar.title
                    font.weight: Font.DemiBold
                }
                VText {
                    width: parent.width
                    text: root.bar.subtitle
                    pointSize: 11.5
                    color: Theme.textSecondary
                    elide: Text.ElideRight
                }
            }
            PillButtonStyle {
                text: "Clear"
                kind: "quiet"
                compact: true
                enabled: root.bar.count > 0
                onClicked: root.controller.clearPhotoSelection()
            }
            PillButtonStyle {
                objectName: "photoMoveToVault"
                text: root.bar.move
                enabled: root.bar.count > 0
                onClicked: root.confirm()
            }
        }
    }
}
