import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App
import Velmora.Scan

// Smart Scan on the dashboard once started: live progress, the results (the usage chart when the
// usage screens provide it, else the results list) with the clean bar, the empty result, and the
// summary after a clean.
ColumnLayout {
    id: root
    required property AppState appState
    required property ScanSession session
    signal cleanRequested()

    readonly property string phase: root.session.phase
    readonly property string chartSource: "qrc:/Velmora/UsageScreens/SmartScanUsageChart.qml"
    spacing: 14

    ScanningView {
        visible: root.phase === "scanning" || root.phase === "cleaning"
        Layout.fillWidth: true
        Layout.minimumHeight: 320
        status: root.phase === "cleaning" ? qsTr("Moving items to the Trash\u2026") : root.session.status
        onCancelRequested: if (root.phase === "scanning") root.session.reset()
    }

    ColumnLayout {
        visible: root.phase === "results" && root.session.groupCount > 0
        Layout.fillWidth: true
        spacing: 14
        VText {
            objectName: "smartScanFound"
            text: qsTr("Smart Scan found ") + ScanText.bytes(root.session.totalSize)
            pointSize: 17
            font.weight: Font.Bold
        }
        Loader {
            id: chart
            objectName: "smartScanChart"
            readonly property bool provided: ScanText.resourceExists(root.chartSource)
            visible: chart.provided
            Layout.fillWidth: true
            Layout.preferredHeight: 460
            Layout.minimumHeight: 460
            active: chart.provided && root.phase === "results"
            onActiveChanged: {
                if (chart.active)
                    chart.setSource(root.chartSource, { "appState": root.appState, "session": root.session })
            }
        }
        // Until the usage screens provide the chart, the results list shows the same groups.
        ResultsList {
            visible: !chart.provided
            Layout.fillWidth: true
            Layout.preferredHeight: 460
            Layout.minimumHeight: 460
            session: root.session
        }
        CleanBar {
            Layout.fillWidth: true
            session: root.session
            cleanTitle: qsTr("Clean")
            onCleanRequested: root.cleanRequested()
        }
    }

    ColumnLayout {
        visible: root.phase === "results" && root.session.groupCount === 0
        Layout.fillWidth: true
        Layout.minimumHeight: 320
        spacing: 14
        EmptyStateView {
            Layout.fillWidth: true
            icon: "checkmark.seal"
            title: qsTr("Your Mac is already tidy")
            message: qsTr("Smart Scan didn’t find anything worth removing right now.")
        }
        PillButtonStyle {
            objectName: "emptyResultDone"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Done")
            onClicked: root.session.reset()
        }
    }

    DoneView {
        visible: root.phase === "done"
        Layout.fillWidth: true
        Layout.minimumHeight: 320
        freed: root.session.freed
        failed: root.session.failed
        doneTitle: qsTr("All clean")
        onContinued: root.session.reset()
    }
}
