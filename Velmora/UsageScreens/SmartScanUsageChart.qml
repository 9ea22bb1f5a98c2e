import QtQuick
import QtQuick.Layouts
import Velmora.App
import Velmora.Shell
import Velmora.UsageScreens

// A Smart Scan result as a drill-down usage chart: the groups, then their items, sized by bytes.
// The ticked share of each slice is drawn on it; the checkboxes of the chips tick and untick.
ColumnLayout {
    id: chart
    required property AppState appState
    property QtObject session: null
    readonly property alias model: usage

    spacing: 6

    SmartScanUsage {
        id: usage
        session: chart.session
    }
    UsageBrowserView {
        objectName: "smartScanBrowser"
        Layout.fillWidth: true
        Layout.fillHeight: true
        scrollsInternally: false
        browser: usage.browser
    }
    VText {
        objectName: "smartScanChartHint"
        Layout.fillWidth: true
        text: qsTr("Click a group to open it; tick the boxes to choose what gets cleaned.")
        pointSize: 11
        color: Theme.textTertiary
        elide: Text.ElideRight
    }
}
