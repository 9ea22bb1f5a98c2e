pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// An alert: the message in bold over the informative text, and its buttons at the trailing end,
// the first one the default. Pressing a button keeps its index in `answer` and closes the window.
Window {
    id: root
    property string message
    property string informative
    property list<string> buttons
    // Closing the window without a button answers the last one.
    property int answer: Math.max(0, buttons.length - 1)

    objectName: "alert"
    title: qsTr("Velmora")
    flags: Qt.Dialog
    width: 420
    height: column.implicitHeight + 48
    minimumWidth: 420
    maximumWidth: 420
    color: Theme.background

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 10
        RowLayout {
            spacing: 14
            Layout.fillWidth: true
            Image {
                Layout.alignment: Qt.AlignTop
                source: "qrc:/Velmora/Shell/AppLogo.svg"
                sourceSize.width: 48
                sourceSize.height: 48
            }
            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true
                VText {
                    objectName: "alertMessage"
                    Layout.fillWidth: true
                    text: root.message
                    pointSize: 14
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                VText {
                    Layout.fillWidth: true
                    text: root.informative
                    pointSize: 12
                    color: Theme.textSecondary
                    wrapMode: Text.Wrap
                }
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 8
            spacing: 10
            // The default button stands at the trailing edge.
            layoutDirection: Qt.RightToLeft
            Repeater {
                model: root.buttons.length
                PillButtonStyle {
                    id: button
                    required property int index
                    objectName: "alertButton" + button.index
                    kind: button.index === 0 ? "primary" : "quiet"
                    compact: true
                    text: root.buttons[button.index]
                    onClicked: {
                        root.answer = button.index
                        root.close()
                    }
                }
            }
        }
    }
}
