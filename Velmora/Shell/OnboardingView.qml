import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// The first-run welcome: four promises and "Get Started", which records that onboarding is done
// and then hands back to the main window.
Rectangle {
    id: root
    signal continued()

    readonly property var promises: [
        { symbol: "trash", title: "Trash, never delete",
          text: "Everything Velmora removes goes to the Trash, so you can always undo." },
        { symbol: "eye", title: "Review before anything happens",
          text: "Every cleanup shows you the exact files and sizes first." },
        { symbol: "hand.raised", title: "One press, not a Terminal",
          text: "Maintenance like flushing DNS or reindexing Spotlight are real buttons. You approve Velmora’s helper once, then it just works." },
        { symbol: "checkmark.shield", title: "No tricks, no telemetry",
          text: "What macOS doesn’t allow is labeled honestly." }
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
                    required property var modelData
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
                            text: promise.modelData.text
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
