pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.Scan

// The sheet between a clean button and the move to the Trash: every item about to move, the
// total, and a warning when sensitive items are included. Escape cancels; Return does nothing.
Popup {
    id: root
    // The items as rows (ScanSession.selectedItemRows()): path, size, risk.
    property var items: []
    property string feature
    property string confirmTitle: qsTr("Clean")
    signal confirmed()

    readonly property double totalBytes: {
        let sum = 0
        for (const item of root.items) sum += Number(item.size)
        return sum
    }
    readonly property int sensitiveCount: {
        let n = 0
        for (const item of root.items) if (item.risk === 2) n++
        return n
    }

    // Shows the sheet for these items.
    function present(rows) {
        root.items = rows
        root.open()
    }

    objectName: "confirmSheet"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    width: 560
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }
    background: Rectangle {
        color: Theme.background
        radius: 12
        border.width: 1
        border.color: Theme.cardBorder
    }

    ColumnLayout {
        width: parent.width
        spacing: 0
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 28
            Layout.bottomMargin: 18
            spacing: 6
            SymbolImage {
                Layout.alignment: Qt.AlignHCenter
                symbol: "trash"
                pointSize: 30
                tint: Theme.accent
            }
            VText {
                objectName: "confirmTitle"
                Layout.alignment: Qt.AlignHCenter
                text: ScanText.confirmTitle(root.items.length)
                pointSize: 17
                font.weight: Font.Bold
            }
            VText {
                objectName: "confirmSubtitle"
                Layout.alignment: Qt.AlignHCenter
                text: ScanText.confirmSubtitle(root.totalBytes)
                pointSize: 12.5
                color: Theme.textSecondary
            }
            StatusChip {
                objectName: "sensitiveChip"
                visible: root.sensitiveCount > 0
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                text: ScanText.sensitiveChip(root.sensitiveCount)
                color: Theme.danger
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.preferredHeight: Math.min(260, list.contentHeight + 28)
            radius: 10
            color: Theme.well
            ListView {
                id: list
                objectName: "confirmList"
                anchors.fill: parent
                anchors.margins: 14
                clip: true
                spacing: 5
                model: root.items
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: RowLayout {
                    id: line
                    required property var modelData
                    width: ListView.view.width
                    spacing: 8
                    VText {
                        Layout.fillWidth: true
                        text: line.modelData.path
                        pointSize: 11
                        color: Theme.textSecondary
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                    }
                    VText {
                        text: ScanText.bytes(line.modelData.size)
                        pointSize: 11
                        color: Theme.textTertiary
                    }
                }
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 22
            Layout.bottomMargin: 22
            spacing: 12
            PillButtonStyle {
                objectName: "confirmCancel"
                kind: "quiet"
                text: qsTr("Cancel")
                onClicked: root.close()
            }
            PillButtonStyle {
                objectName: "confirmButton"
                text: root.confirmTitle
                onClicked: {
                    root.close()
                    root.confirmed()
                }
            }
        }
    }
}
