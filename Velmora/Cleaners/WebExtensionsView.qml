pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App
import Velmora.Scan
import Velmora.Cleaners

// The Chromium and Firefox extensions installed on disk, one card each; Remove moves one to the
// Trash (recorded in Activity) once its browser has quit.
Item {
    id: root
    required property AppState appState
    readonly property WebExtensionsModel model: extensions
    // The path of the extension whose removal the sheet is confirming, empty when none.
    property string pendingRemoval

    WebExtensionsModel {
        id: extensions
        appState: root.appState
    }
    Component.onCompleted: extensions.startLoad()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 16
        SectionHeader {
            Layout.fillWidth: true
            Layout.rightMargin: 120
            title: qsTr("Extensions")
            subtitle: qsTr("Chromium and Firefox extensions installed on disk.")
            details: qsTr("Removing moves the extension\u2019s files to the Trash. Quit the browser first \u2014 Remove stays disabled while it is running. An extension synced to your browser account comes back when that account signs in again.")
        }
        EmptyStateView {
            objectName: "noExtensions"
            visible: extensions.loaded && extensions.extensions.length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            icon: "puzzlepiece.extension"
            title: qsTr("No extensions found")
            message: qsTr("No Chromium or Firefox extensions were found on disk. Safari extensions are apps \u2014 remove them with the Uninstaller.")
        }
        ListView {
            objectName: "extensionList"
            visible: !(extensions.loaded && extensions.extensions.length === 0)
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
            model: extensions.extensions
            delegate: CardBackground {
                id: card
                required property var modelData
                required property int index
                readonly property bool browserRunning: extensions.runningIds.length >= 0
                                                       && extensions.isBrowserRunning(card.modelData.browserBundleID)
                objectName: "extensionCard"
                width: ListView.view.width - 14
                padding: 12
                RowLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 12
                    SymbolImage { symbol: "puzzlepiece.extension"; pointSize: 18; tint: Theme.accent }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        RowLayout {
                            spacing: 8
                            VText {
                                Layout.maximumWidth: 360
                                text: card.modelData.name
                                font.weight: Font.DemiBold
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            VText { text: "v" + card.modelData.version; pointSize: 12; color: Theme.textSecondary }
                            StatusChip { text: card.modelData.browserName }
                        }
                        VText {
                            Layout.fillWidth: true
                            text: card.modelData.shortPath
                            font.family: "monospace"
                            pointSize: 11
                            color: Theme.textTertiary
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                        }
                    }
                    VText {
                        text: card.modelData.sizeText
                        color: Theme.textSecondary
                    }
                    PillButtonStyle {
                        objectName: "removeExtension"
                        text: qsTr("Remove")
                        kind: "destructive"
                        compact: true
                        enabled: !card.browserRunning
                        ToolTip.visible: hovered
                        ToolTip.text: card.browserRunning ? qsTr("Quit ") + card.modelData.browserName + qsTr(" first")
                                                          : qsTr("Move this extension\u2019s files to the Trash")
                        onClicked: {
                            root.pendingRemoval = card.modelData.path
                            sheet.present(extensions.itemRows(card.index))
                        }
                    }
                }
            }
        }
    }

    ConfirmSheet {
        id: sheet
        feature: "Extensions"
        confirmTitle: qsTr("Remove Extension")
        // The sheet closes before it confirms; its one row names the extension.
        onConfirmed: if (sheet.items.length === 1) extensions.startRemove(sheet.items[0].fullPath, root.appState)
        onClosed: root.pendingRemoval = ""
    }
}
