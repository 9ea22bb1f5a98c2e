import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// One background service's state: its symbol, title and detail, and the one button that moves it
// forward. `words` is SettingsText's panel map.
CardBackground {
    id: root
    property var words: ({})
    // Pressed with the panel's action: "register", "openSettings" or "remove".
    signal act(string action)

    padding: 14
    RowLayout {
        anchors.fill: parent
        spacing: 12
        SymbolImage {
            Layout.preferredWidth: 30
            symbol: root.words.symbol ?? ""
            pointSize: 22
            glyphScale: 1.25
            tint: Theme[root.words.color ?? "textSecondary"]
        }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            VText {
                objectName: "panelTitle"
                Layout.fillWidth: true
                text: root.words.title ?? ""
                pointSize: 13.5
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            VText {
                objectName: "panelDetail"
                Layout.fillWidth: true
                text: root.words.detail ?? ""
                pointSize: 11.5
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
        }
        PillButtonStyle {
            objectName: "panelButton"
            Layout.leftMargin: 10
            compact: true
            kind: root.words.buttonKind ?? "primary"
            text: root.words.button ?? ""
            onClicked: root.act(root.words.action)
        }
    }
}
