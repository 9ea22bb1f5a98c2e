pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell
import Velmora.DuplicatesScreens

// Every ticked photo beside the photo kept in its place, before any of them moves to the vault.
Sheet {
    id: root
    required property DuplicatesController controller
    signal confirmed()

    objectName: "photoConfirmSheet"
    property var sheet: ({})
    onAboutToShow: root.sheet = root.controller.photoConfirmSheet()
    width: 620

    Column {
        width: root.availableWidth
        spacing: 12
        SymbolImage {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: "photo.badge.arrow.down"
            pointSize: 26
            tint: Theme.accent
        }
        VText {
            objectName: "photoConfirmTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.sheet.title ?? ""
            pointSize: 17
            font.weight: Font.DemiBold
        }
        VText {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 440
            horizontalAlignment: Text.AlignHCenter
            text: "These are not byte-identical files — they are the same picture saved differently. Look at each pair before you agree."
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }
        Rectangle {
            width: parent.width
            height: Math.min(list.contentHeight + 20, 300)
            radius: 10
            color: Theme.well
            ListView {
                id: list
                anchors.fill: parent
                anchors.margins: 10
                clip: true
                spacing: 10
                model: root.sheet.rows ?? []
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Row {
                    id: pair
                    required property var modelData
                    width: list.width - 12
                    spacing: 10
                    Column {
                        spacing: 2
                        PhotoThumbnail { width: 72; height: 72; path: pair.modelData.keeperPath }
                        VText {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "keeping"
                            pointSize: 10
                            color: Theme.good
                        }
                    }
                    SymbolImage {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: "arrow.right"
                        tint: Theme.textTertiary
                    }
                    Column {
                        spacing: 2
                        PhotoThumbnail { width: 72; height: 72; path: pair.modelData.photoPath }
                        VText {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "to vault"
                            pointSize: 10
                            color: Theme.accent
                        }
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: pair.width - 72 * 2 - 40 - 30
                        spacing: 3
                        VText {
                            width: parent.width
                            text: pair.modelData.shortPath
                            font.family: "monospace"
                            pointSize: 11
                            color: Theme.textSecondary
                            wrapMode: Text.WrapAnywhere
                            maximumLineCount: 2
                            elide: Text.ElideMiddle
                        }
                        VText {
                            text: pair.modelData.sizes
                            pointSize: 11
                            color: Theme.textTertiary
                        }
                    }
                }
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 10
            PillButtonStyle {
                text: "Cancel"
                kind: "quiet"
                onClicked: root.close()
            }
            PillButtonStyle {
                objectName: "photoConfirmMove"
                text: "Move to Vault"
                onClicked: {
                    root.close()
                    root.confirmed()
                }
            }
        }
    }
}
