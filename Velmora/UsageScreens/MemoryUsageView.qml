pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora.App
import Velmora.Shell
import Velmora.UsageScreens

// The Memory Usage section: what RAM holds now and how much pressure it is under, sampled every
// 5 seconds while the section is shown, above the process list.
Item {
    id: screen
    required property AppState appState
    readonly property alias model: memory
    // Where the process list of the system screens lives.
    property url processListSource: "qrc:/Velmora/SystemScreens/ProcessListView.qml"

    MemoryUsageScreen {
        id: memory
        shown: screen.appState.selection === "memoryUsage"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 14

        SectionHeader {
            Layout.fillWidth: true
            title: "Memory Usage"
            subtitle: memory.subtitle
            details: "High pressure \u2014 not high usage \u2014 is what actually slows a Mac down; macOS keeps free RAM low on purpose. Compressed memory climbing while free stays near zero is the signal worth watching."
        }
        EmptyStateView {
            objectName: "memoryWaiting"
            visible: !memory.hasSample
            Layout.fillWidth: true
            Layout.fillHeight: true
            icon: "memorychip"
            title: "Reading memory\u2026"
            message: "Velmora is sampling memory pressure."
        }
        UsageBrowserView {
            objectName: "memoryBrowser"
            visible: memory.hasSample
            Layout.fillWidth: true
            Layout.fillHeight: true
            browser: memory.browser
        }
        Loader {
            id: processList
            objectName: "processList"
            visible: memory.hasSample && status === Loader.Ready
            active: memory.hasSample
            Layout.fillWidth: true
            Layout.preferredHeight: status === Loader.Ready ? Math.max(220, screen.height * 0.3) : 0
            Layout.minimumHeight: status === Loader.Ready ? 220 : 0
            Component.onCompleted: {
                // The list comes from another module; without it the chart takes the room.
                if (UsageActions.resourceExists(screen.processListSource))
                    setSource(screen.processListSource, { appState: screen.appState })
            }
        }
    }
}
