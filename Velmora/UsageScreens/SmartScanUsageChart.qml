import QtQuick
import QtQuick.Layouts
import Velmora.App
import Velmora.Shell
import Velmora.UsageScreens

// A Smart Scan result as a drill-down usage chart: the groups, then their items, sized by bytes.
// A click on an item ticks or unticks it in the session.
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
        text: qsTr("Click a group to open it; click an item to tick or untick it for cleaning.")
        pointSize: 11
        color: Theme.textTertiary
        elide: Text.ElideRight
    }
}
