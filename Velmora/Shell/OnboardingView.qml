pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// The first-run welcome: four promises and "Get Started", which records that onboarding is done
// and then hands back to the main window.
Rectangle {
    id: root
    signal continued()

    // One promise of the welcome: its symbol, title and sentence.
    component Promise: QtObject {
        property string symbol
        property string title
        property string message
    }
    readonly property list<Promise> promises: [
        Promise {
            symbol: "trash"
            title: "Trash, never delete"
            message: "Everything Velmora removes goes to the Trash, so you can always undo."
        },
        Promise {
            symbol: "eye"
            title: "Review before anything happens"
            message: "Every cleanup shows you the exact files and sizes first."
        },
        Promise {
            symbol: "hand.raised"
            title: "One press, not a Terminal"
            message: "Maintenance like flushing DNS or reindexing Spotlight are real buttons. You approve Velmora’s helper once, then it just works."
        },
        Promise {
            symbol: "checkmark.shield"
            title: "No tricks, no telemetry"
            message: "What macOS doesn’t allow is labeled honestly."
        }
    ]

    function getStarted() {
        UserDefaults.setBool("onboardingComplete", true)
        root.continued()
    }

    implicitWidth: 560
    implicitHeight: 560
    width: 560
    height: 560
    color: Theme.background

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item { Layout.fillHeight: true }
        SymbolImage {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 22
            symbol: "sparkles"
            pointSize: 56
            glyphScale: 1.15
            tint: Theme.accent
        }
        VText {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Welcome to Velmora")
            pointSize: 26
            font.weight: Font.Bold
        }
        VText {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            text: qsTr("A clean Mac, honestly.")
            pointSize: 14
            color: Theme.textSecondary
        }
        Column {
            Layout.topMargin: 34
            Layout.leftMargin: 56
            Layout.rightMargin: 56
            Layout.fillWidth: true
            spacing: 14
            Repeater {
                model: root.promises
                Row {
                    id: promise
                    required property Promise modelData
                    width: parent.width
                    spacing: 14
                    Item {
                        width: 26
                        height: promiseIcon.height
                        SymbolImage {
                            id: promiseIcon
                            anchors.horizontalCenter: parent.horizontalCenter
                            symbol: promise.modelData.symbol
                            pointSize: 17
                            tint: Theme.accent
                        }
                    }
                    Column {
                        width: promise.width - 26 - 14
                        spacing: 2
                        VText {
                            width: parent.width
                            text: promise.modelData.title
                            pointSize: 13.5
                            font.weight: Font.DemiBold
                            wrapMode: Text.Wrap
                        }
                        VText {
                            width: parent.width
                            text: promise.modelData.message
                            pointSize: 12
                            color: Theme.textSecondary
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }
        Item { Layout.fillHeight: true }
        PillButtonStyle {
            objectName: "getStarted"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 36
            kind: "primary"
            text: qsTr("Get Started")
            onClicked: root.getStarted()
        }
    }
}
