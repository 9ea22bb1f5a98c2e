pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora.App
import Velmora.UsageScreens

// The dashboard's memory and storage cards side by side; each opens its full page.
Item {
    id: cards
    required property AppState appState
    readonly property alias model: usage
    implicitHeight: row.implicitHeight

    DashboardUsage {
        id: usage
        active: cards.visible && cards.appState.selection === "dashboard"
    }

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 14
        UsageMiniCard {
            objectName: "memoryCard"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
            title: "Memory"
            systemImage: "memorychip"
            headline: usage.memoryHeadline
            caption: usage.memoryCaption
            level: usage.memoryLevel
            slices: usage.memorySlices
            onOpen: cards.appState.navigate("memoryUsage")
        }
        UsageMiniCard {
            objectName: "storageCard"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
            title: "Storage"
            systemImage: "internaldrive"
            headline: usage.storageHeadline
            caption: usage.storageCaption
            level: usage.storageLevel
            slices: usage.storageSlices
            onOpen: cards.appState.navigate("diskUsage")
        }
    }
}
