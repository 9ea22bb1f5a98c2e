pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.Cleaners

// One browser on the privacy screen: its name, a running chip and one chip per category.
CardBackground {
    id: card
    required property var browser
    required property BrowserPrivacyModel privacy
    readonly property bool running: card.privacy.runningIds.indexOf(String(card.browser.id).toLowerCase()) >= 0
    objectName: "browserCard-" + card.browser.id
    padding: 14

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 10
        RowLayout {
            spacing: 10
            Item {
                implicitWidth: 28
                implicitHeight: 28
                SymbolImage { anchors.centerIn: parent; symbol: "globe"; pointSize: 20; tint: Theme.textSecondary }
            }
            VText { text: card.browser.name; pointSize: 14; font.weight: Font.DemiBold; color: Theme.textPrimary }
            StatusChip {
                objectName: "runningChip"
                visible: card.running
                text: qsTr("Running \u2014 will ask to quit")
                color: Theme.warning
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: card.browser.categories
                delegate: Rectangle {
                    id: chip
                    required property var modelData
                    readonly property bool ticked: card.privacy.selectionRevision >= 0
                                                   && card.privacy.isTicked(card.browser.id, chip.modelData.raw)
                    objectName: "chip-" + card.browser.id + "-" + chip.modelData.raw
                    visible: !chip.modelData.sensitive || card.privacy.showSensitive
                    width: chipRow.implicitWidth + 22
                    height: chipRow.implicitHeight + 12
                    radius: height / 2
                    color: !chip.ticked ? Theme.raised : (chip.modelData.sensitive ? Theme.danger : Theme.accent)
                    Row {
                        id: chipRow
                        anchors.centerIn: parent
                        spacing: 5
                        SymbolImage {
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: chip.ticked ? "checkmark.circle.fill" : "circle"
                            pointSize: 11
                            tint: chip.ticked ? "white" : Theme.textSecondary
                        }
                        VText {
                            anchors.verticalCenter: parent.verticalCenter
                            text: chip.modelData.title
                            pointSize: 11.5
                            font.weight: Font.Medium
                            color: chip.ticked ? "white" : Theme.textSecondary
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: card.privacy.toggleCategory(card.browser.id, chip.modelData.raw)
                    }
                }
            }
        }
        RowLayout {
            objectName: "firefoxWarning"
            Layout.fillWidth: true
            spacing: 6
            visible: card.browser.engine === "firefox" && card.privacy.selectionRevision >= 0
                     && card.privacy.isTicked(card.browser.id, "history")
            SymbolImage { symbol: "exclamationmark.triangle"; pointSize: 11.5; tint: Theme.warning }
            VText {
                Layout.fillWidth: true
                text: qsTr("Firefox keeps history and bookmarks in one database \u2014 clearing history also clears bookmarks. They go to the Trash with it, so you can put them back from Activity.")
                pointSize: 11.5
                color: Theme.warning
                wrapMode: Text.Wrap
            }
        }
    }
}
