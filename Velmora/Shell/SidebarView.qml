import QtQuick
import Velmora.Shell

// The left column: the sections' rows with their symbols, titles and count badges. A press selects
// the row's section and always bumps the navigation tick.
Item {
    id: root
    // The app-wide state: selection, counts, navigate().
    required property var appState
    // [{title, destinations: [raw values]}]
    property var sections: Sections.sidebar

    Column {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 2

        Item { width: 1; height: 42 }

        Repeater {
            model: root.sections
            Column {
                id: section
                required property var modelData
                width: parent.width
                spacing: 2

                VText {
                    objectName: "sectionHeader"
                    visible: section.modelData.title.length > 0
                    text: section.modelData.title.toUpperCase()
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
                    model: section.modelData.destinations
                    SidebarRow {
                        required property string modelData
                        destination: modelData
                        selected: root.appState.selection === modelData
                        count: root.appState.counts.counts[modelData] || 0
                        x: 10
                        width: section.width - 20
                        onPressed: root.appState.navigate(modelData)
                    }
                }
            }
        }
    }
}
