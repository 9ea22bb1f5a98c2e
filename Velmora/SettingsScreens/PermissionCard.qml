import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.SettingsScreens
import Velmora.App

// One permission on the setup sheet: whether it is on, what it buys, and the action that moves it
// forward while it is not granted.
CardBackground {
    id: root
    required property AppState appState
    // Its raw value ("helper", "fullDisk", "background", "accessibility").
    required property string permission
    // Whether its action was pressed while the sheet is up.
    property bool actioned: false
    signal requested()

    readonly property PermissionCenter center: root.appState.permissions
    readonly property var words: SettingsText.permission(root.permission)
    readonly property bool granted: { root.center.revision; return root.center.isGranted(root.permission) }
    readonly property bool wasLost: { root.center.revision; return root.center.isLost(root.permission) }
    readonly property bool restartHint: !root.granted && root.actioned
                                        && root.center.isGrantedInSystemSettings(root.permission)

    padding: 14
    RowLayout {
        anchors.fill: parent
        spacing: 14
        SymbolImage {
            Layout.preferredWidth: 26
            Layout.alignment: Qt.AlignTop
            symbol: root.granted ? "checkmark.circle.fill" : root.words.symbol
            pointSize: 20
            glyphScale: 1.3
            tint: root.granted ? Theme.good : Theme.textSecondary
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 3
            RowLayout {
                spacing: 8
                VText {
                    text: root.words.name
                    pointSize: 13.5
                    font.weight: Font.DemiBold
                }
                StatusChip {
                    objectName: "chip"
                    visible: root.granted || root.wasLost
                    text: root.granted ? qsTr("On") : qsTr("Was on, now off")
                    color: root.granted ? Theme.good : Theme.warning
                }
            }
            VText {
                Layout.fillWidth: true
                text: root.words.benefit
                pointSize: 12
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
            VText {
                objectName: "restartHint"
                Layout.fillWidth: true
                visible: root.restartHint
                text: qsTr("Granted in System Settings? Quit and reopen Velmora — macOS only hands a permission to an app as it starts.")
                pointSize: 11.5
                color: Theme.warning
                wrapMode: Text.Wrap
            }
        }
        PillButtonStyle {
            objectName: "action"
            Layout.alignment: Qt.AlignTop
            Layout.leftMargin: 12
            visible: !root.granted
            kind: "primary"
            compact: true
            text: { root.center.revision; return root.center.actionTitle(root.permission) }
            onClicked: {
                root.requested()
                root.center.request(root.permission)
            }
        }
    }
}
