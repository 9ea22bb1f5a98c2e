pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell
import Velmora.UsageScreens

// The pulse-rail look of a usage level: the segmented rail with its scale, the history panel when
// samples are given, then one rail row per slice.
Item {
    id: chart
    property var level
    property string activeId
    property string busyLabel
    property var history: []
    property var historyColors: []
    property string historyCaption
    property bool scrollsRows: true
    property bool interactive: true
    // Ticks by title; `selectable` gives the rows their checkboxes.
    property var ticks: ({})
    property bool selectable: false
    signal openRequested(string title)
    signal selectRequested(string title)
    signal activated(string title)
    signal toggled(string title)

    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: parent.width
        spacing: 0
        PulseRail {
            id: rail
            objectName: "pulseRail"
            width: parent.width
            height: 56
            level: chart.level
            activeId: chart.activeId
            ticks: chart.ticks
            enabled: chart.interactive
            onOpenRequested: (title) => chart.openRequested(title)
            onSelectRequested: (title) => chart.selectRequested(title)
            PlainToolTip {
                objectName: "railToolTip"
                visible: rail.toolTip.length > 0
                delay: 500
                text: rail.toolTip
            }
        }
        Item { width: 1; height: chart.history.length > 0 ? 12 : 16 }
        Column {
            visible: chart.history.length > 0
            width: parent.width
            spacing: 5
            bottomPadding: 16
            VText {
                text: (chart.historyCaption.length > 0 ? chart.historyCaption : "Recent history").toUpperCase()
                pointSize: 10
                font.weight: Font.DemiBold
                font.letterSpacing: 0.6
                color: Theme.textTertiary
            }
            Rectangle {
                width: parent.width
                height: 92
                radius: 8
                color: Theme.well
                clip: true
                HistoryChart {
                    anchors.fill: parent
                    samples: chart.history
                    colors: chart.historyColors
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
    }
    ListView {
        id: rows
        objectName: "railRows"
        anchors.top: column.bottom
        width: parent.width
        height: chart.scrollsRows ? Math.max(0, chart.height - column.height) : contentHeight
        clip: true
        interactive: chart.scrollsRows && chart.interactive
        model: rail.slices
        ScrollBar.vertical: ScrollBar { policy: chart.scrollsRows ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
        delegate: Column {
            id: railRow
            required property var modelData
            width: ListView.view.width
            UsageRow {
                objectName: "railRow-" + railRow.modelData.title
                width: parent.width
                style: "rail"
                title: railRow.modelData.title
                size: railRow.modelData.size
                fraction: railRow.modelData.fraction
                sliceColor: railRow.modelData.sliceColor
                kind: railRow.modelData.kind
                path: railRow.modelData.path
                detail: railRow.modelData.detail
                pending: railRow.modelData.pending
                freeSpace: railRow.modelData.freeSpace
                browsable: railRow.modelData.browsable
                busyLabel: chart.busyLabel
                selectable: chart.selectable
                tick: chart.ticks[railRow.modelData.title] ?? 0
                enabled: chart.interactive
                onActivated: (title) => chart.activated(title)
                onToggled: (title) => chart.toggled(title)
            }
            Rectangle { width: parent.width; height: 1; color: Theme.cardBorder; opacity: 0.6 }
        }
    }
}
