pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.SettingsScreens
import Velmora.App

// The permissions setup sheet (620 × 640): a header that says whether Velmora is ready, being set
// up or has lost a permission, one card per permission, and the footer with the reminder switch
// and the closing button. While shown it re-checks on activation and every 2 seconds, and closes
// itself once a regression it has seen is repaired.
Rectangle {
    id: root
    required property AppState appState
    // Whether the sheet is on screen; each showing starts afresh.
    property bool shown: true
    // The sheet wants to be closed (its presenter sets its presented state to false).
    signal closeRequested()

    readonly property PermissionCenter center: root.appState.permissions
    readonly property string sheetState: SettingsText.sheetState(root.center.missing, root.center.lost)
    property list<string> actioned: []
    property bool sawRegression: false
    property bool suppress: false

    function start() {
        root.actioned = []
        root.sawRegression = false
        root.suppress = UserDefaults.boolFor(root.center.suppressKey)
        root.center.refresh()
    }

    implicitWidth: 620
    implicitHeight: 640
    color: Theme.background
    radius: 12
    onShownChanged: if (root.shown) root.start()
    Component.onCompleted: if (root.shown) root.start()

    Connections {
        target: root.center
        function onApplicationActivated() {
            if (root.shown) root.center.refresh()
        }
    }
    Timer {
        objectName: "poll"
        interval: 2000
        repeat: true
        running: root.shown
        onTriggered: {
            root.center.refresh()
            if (root.center.lost.length > 0) root.sawRegression = true
            if (root.sawRegression && root.center.missing.length === 0) root.closeRequested()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            SymbolImage {
                objectName: "headerSymbol"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 30
                symbol: root.sheetState === "ready" ? "checkmark.shield.fill"
                      : root.sheetState === "regression" ? "exclamationmark.shield" : "checkmark.shield"
                pointSize: 44
                glyphScale: 1.2
                tint: root.sheetState === "ready" ? Theme.good : root.sheetState === "regression" ? Theme.warning : Theme.accent
            }
            VText {
                objectName: "headerTitle"
                Layout.alignment: Qt.AlignHCenter
                text: root.sheetState === "ready" ? qsTr("Velmora is ready")
                    : root.sheetState === "regression" ? qsTr("macOS turned something off") : qsTr("Set up Velmora")
                pointSize: 22
                font.weight: Font.Bold
            }
            VText {
                objectName: "headerText"
                Layout.fillWidth: true
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                Layout.bottomMargin: 20
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                pointSize: 13
                color: Theme.textSecondary
                text: root.sheetState === "ready"
                      ? qsTr("Everything Velmora needs is granted. Nothing here will ask you again.")
                      : root.sheetState === "regression" ? SettingsText.regressionSentence(root.center.lost)
                      : qsTr("Velmora asks for these once. Each one is a real macOS permission, and each buys the specific features listed — nothing is collected, and nothing leaves your Mac.")
            }
        }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            ColumnLayout {
                width: scroll.availableWidth
                spacing: 10
                Item { Layout.preferredHeight: 4 }
                Repeater {
                    model: ["helper", "fullDisk", "background", "accessibility"]
                    PermissionCard {
                        id: card
                        required property string modelData
                        objectName: "card-" + card.modelData
                        Layout.fillWidth: true
                        Layout.leftMargin: 28
                        Layout.rightMargin: 28
                        appState: root.appState
                        permission: card.modelData
                        actioned: root.actioned.includes(card.modelData)
                        onRequested: if (!root.actioned.includes(card.modelData)) root.actioned = [...root.actioned, card.modelData]
                    }
                }
                Item { Layout.preferredHeight: 4 }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Qt.rgba(Theme.cardBorder.r, Theme.cardBorder.g, Theme.cardBorder.b, 0.5)
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 28
                Layout.rightMargin: 28
                Layout.bottomMargin: 22
                spacing: 12
                CheckToggle {
                    objectName: "suppress"
                    visible: root.sheetState === "settingUp"
                    text: qsTr("Don’t remind me at launch")
                    checked: root.suppress
                    onToggled: {
                        root.suppress = checked
                        UserDefaults.setBool(root.center.suppressKey, checked)
                    }
                }
                Item { Layout.fillWidth: true }
                PillButtonStyle {
                    objectName: "closeButton"
                    kind: root.center.missing.length === 0 ? "primary" : "quiet"
                    text: root.center.missing.length === 0 ? qsTr("Done") : qsTr("Continue Anyway")
                    onClicked: root.closeRequested()
                }
            }
        }
    }
}
