pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell
import Velmora.DuplicatesScreens

// Lists exactly which ticked copies move to the vault and which copy each set keeps.
Sheet {
    id: root
    required property DuplicatesController controller
    signal confirmed()

    objectName: "vaultConfirmSheet"
    property var sheet: ({})
    onAboutToShow: root.sheet = root.controller.confirmSheet()
    width: 600

    Column {
        width: root.availableWidth
        spacing: 12
        SymbolImage {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: "archivebox"
            pointSize: 26
            tint: Theme.accent
        }
        VText {
            objectName: "confirmTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.sheet.title ?? ""
            pointSize: 17
            font.weight: Font.DemiBold
        }
        VText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.sheet.sets ?? ""
            color: Theme.textSecondary
        }
        VText {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 440
            horizontalAlignment: Text.AlignHCenter
            text: "Nothing is deleted and no space is freed yet — the copies move into a folder you can check, restore from, or empty to the Trash."
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }
        Rectangle {
            width: parent.width
            height: Math.min(list.contentHeight + 20, 260)
            radius: 10
            color: Theme.well
            ListView {
                id: list
                anchors.fill: parent
                anchors.margins: 10
                clip: true
                spacing: 8
                model: root.sheet.blocks ?? []
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Column {
                    id: block
                    required property var modelData
                    width: list.width - 12
                    spacing: 3
                    Row {
                        spacing: 6
                        width: parent.width
                        TickBox {
                            keeper: true
                            implicitWidth: 14
                            implicitHeight: 14
                        }
                        VText {
                            width: parent.width - 24
                            text: block.modelData.keeper
                            font.family: "monospace"
                            pointSize: 11
                            color: Theme.good
                            elide: Text.ElideMiddle
                        }
                    }
                    Repeater {
                        model: block.modelData.copies
                        delegate: Item {
                            id: copy
                            required property var modelData
                            width: block.width
                            height: copyPath.implicitHeight
                            VText {
                                id: copyPath
                                width: parent.width - copyBytes.implicitWidth - 12
                                text: "→  " + copy.modelData.path
                                font.family: "monospace"
                                pointSize: 11
                                color: Theme.textSecondary
                                elide: Text.ElideMiddle
                            }
                            VText {
                                id: copyBytes
                                anchors.right: parent.right
                                text: copy.modelData.bytes
                                pointSize: 11
                                color: Theme.textTertiary
                            }
                        }
                    }
                }
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 10
            PillButtonStyle {
                objectName: "confirmCancel"
                text: "Cancel"
                kind: "quiet"
                onClicked: root.close()
            }
            PillButtonStyle {
                objectName: "confirmMove"
                text: root.sheet.move ?? ""
                onClicked: {
                    root.close()
                    root.confirmed()
                }
            }
        }
    }
}
