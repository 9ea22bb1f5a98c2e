pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.SettingsScreens
import Velmora.App

// The settings window's content: the tab bar bound to the router, and the shown tab's content.
// The Charts tab shows the chart style pane when the build has one.
Item {
    id: root
    required property AppState appState
    required property UpdateManager updater
    required property SettingsRouter router
    required property SettingsController controller
    // The permissions card's button was pressed.
    signal showPermissions()

    readonly property var tabs: [
        { tag: "charts", label: qsTr("Charts"), symbol: "hexagon" },
        { tag: "services", label: qsTr("Background Services"), symbol: "lock.shield" },
        { tag: "about", label: qsTr("About"), symbol: "info.circle" }
    ]

    Rectangle {
        id: bar
        width: parent.width
        height: 68
        color: Theme.well
        Row {
            anchors.centerIn: parent
            spacing: 6
            Repeater {
                model: root.tabs
                SettingsTabButton {
                    required property var modelData
                    objectName: "tab-" + modelData.tag
                    symbol: modelData.symbol
                    label: modelData.label
                    selected: root.router.selected === modelData.tag
                    onPressed: root.router.selected = modelData.tag
                }
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.cardBorder
        }
    }

    StackLayout {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        currentIndex: root.tabs.findIndex(t => t.tag === root.router.selected)

        Item {
            objectName: "chartsPane"
            // Another part of the app supplies the chart style pane; without it the tab says so.
            readonly property string pane: "qrc:/Velmora/UsageScreens/ChartSettingsPane.qml"
            readonly property bool hasPane: SettingsText.hasResource(pane)
            Loader {
                anchors.fill: parent
                active: parent.hasPane
                source: parent.hasPane ? parent.pane : ""
            }
            EmptyStateView {
                anchors.fill: parent
                visible: !parent.hasPane
                icon: "hexagon"
                title: qsTr("Charts")
                message: qsTr("The chart style settings aren’t part of this build.")
            }
        }
        BackgroundServicesTab {
            objectName: "servicesTab"
            appState: root.appState
            controller: root.controller
            onShowPermissions: root.showPermissions()
        }
        AboutTab {
            objectName: "aboutTab"
            updater: root.updater
        }
    }
}
