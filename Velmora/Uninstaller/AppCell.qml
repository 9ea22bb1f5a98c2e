import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell

// One application of the uninstaller's grid: a card with its tile, name and source badge. A
// protected one is greyed, locked and cannot be chosen.
Button {
    id: root
    required property var app
    signal chosen(string path)

    readonly property color sourceColor: root.app.source === "system" ? Theme.textTertiary
                                       : root.app.source === "appStore" ? Theme.accent
                                       : root.app.source === "developerID" ? Theme.good : Theme.warning

    objectName: "appCell-" + root.app.name
    enabled: !root.app.isProtected
    hoverEnabled: true
    padding: 12
    implicitHeight: 64
    ToolTip.visible: hoverHandler.hovered
    ToolTip.delay: 700
    ToolTip.text: root.app.help
    onClicked: root.chosen(root.app.path)

    HoverHandler {
        id: hoverHandler
    }
    background: Rectangle {
        radius: 10
        color: root.hovered && root.enabled ? Qt.lighter(Theme.card, 1.15) : Theme.card
        border.width: 1
        border.color: Theme.cardBorder
    }
    contentItem: RowLayout {
        spacing: 10
        AppTile {
            objectName: "appTile"
            name: root.app.name
            iconPath: root.app.path
            dimmed: root.app.isProtected
            side: 36
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            VText {
                Layout.fillWidth: true
                text: root.app.name
                pointSize: 13
                font.weight: Font.Medium
                color: root.app.isProtected ? Theme.textTertiary : Theme.textPrimary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            RowLayout {
                spacing: 4
                SymbolImage {
                    symbol: root.app.badgeSymbol
                    pointSize: 9
                    tint: root.sourceColor
                }
                VText {
                    text: root.app.badge
                    pointSize: 10.5
                    color: root.sourceColor
                }
            }
        }
        SymbolImage {
            visible: root.app.isProtected
            symbol: "lock.fill"
            pointSize: 11
            tint: Theme.textTertiary
        }
    }
}
