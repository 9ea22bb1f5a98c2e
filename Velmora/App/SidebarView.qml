pragma ComponentBehavior: Bound

import QtQuick
import Velmora.Shell
import Velmora.App

// The left column: the sections' rows with their symbols, titles and count badges, under the
// settings button. A press selects the row's section and always bumps the navigation tick.
Item {
    id: root
    required property AppState appState

    IconButton {
        objectName: "settingsButton"
        anchors.right: parent.right
        anchors.rightMargin: 12
        y: 8
        system: "gearshape"
        help: qsTr("Settings")
        onClicked: root.appState.showSettings("")
    }

    Column {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 2

        Item { width: 1; height: 42 }

        Repeater {
            model: Sections.groupTitles
            Column {
                id: section
                required property string modelData
                required property int index
                width: parent.width
                spacing: 2

                VText {
                    objectName: "sectionHeader"
                    visible: section.modelData.length > 0
                    text: section.modelData.toUpperCase()
                    pointSize: 10.5
                    font.weight: Font.DemiBold
                    font.letterSpacing: 0.4
                    color: Theme.textTertiary
                    leftPadding: 20
                    rightPadding: 20
                    topPadding: 16
                    bottomPadding: 4
                }
                Repeater {
                    model: Sections.groupDestinations(section.index)
                    SidebarRow {
                        id: row
                        required property string modelData
                        destination: row.modelData
                        selected: root.appState.selection === row.modelData
                        count: root.appState.counts.counts[row.modelData] ?? 0
                        x: 10
                        width: section.width - 20
                        onPressed: root.appState.navigate(row.modelData)
                    }
                }
            }
        }
    }
}
