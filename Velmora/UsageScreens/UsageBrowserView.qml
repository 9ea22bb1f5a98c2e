pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.UsageScreens

// The drill-down view of a usage tree: Back and the crumbs, the cell legend and the Field/List
// switch; the notice and the measuring card; the level as a honeycomb with chips or a pulse rail
// (the user's chart style), or every child as a list; the detail card of an inspected child.
ColumnLayout {
    id: view
    required property UsageBrowser browser
    // An item put here stands in place of the root crumb (the Disk Usage screen's drive picker).
    default property alias rootCrumb: rootSlot.data
    property bool scrollsInternally: true
    readonly property bool fieldMode: browser.effectiveMode === "field"
    readonly property bool honeycomb: !ChartStyle.pulseRail
    readonly property var child: browser.selectedChild

    spacing: 10

    // 1. Header row.
    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Rectangle {
            id: back
            objectName: "backButton"
            visible: view.browser.canGoBack
            width: 22
            height: 22
            radius: 11
            color: Theme.well
            VText {
                anchors.centerIn: parent
                anchors.verticalCenterOffset: -1
                text: "\u2039"
                pointSize: 16
                font.weight: Font.Bold
                color: Theme.textSecondary
            }
            TapHandler { onTapped: view.browser.goBack() }
            HoverHandler { id: backHover }
            ToolTip.visible: backHover.hovered
            ToolTip.delay: 700
            ToolTip.text: "Back"
        }
        Rectangle {
            id: crumbBar
            Layout.maximumWidth: 460
            Layout.preferredWidth: Math.min(460, crumbRow.implicitWidth + 20)
            Layout.preferredHeight: crumbRow.implicitHeight + 10
            radius: height / 2
            color: Qt.rgba(Theme.well.r, Theme.well.g, Theme.well.b, 0.7)
            Flickable {
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                contentWidth: crumbRow.implicitWidth
                contentHeight: height
                contentX: Math.max(0, contentWidth - width)
                clip: true
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                Row {
                    id: crumbRow
                    height: parent.height
                    spacing: 4
                    Item {
                        id: rootSlot
                        anchors.verticalCenter: parent.verticalCenter
                        visible: children.length > 0
                        implicitWidth: children.length > 0 ? children[0].implicitWidth : 0
                        implicitHeight: children.length > 0 ? children[0].implicitHeight : 0
                        width: implicitWidth
                        height: implicitHeight
                    }
                    VText {
                        id: plainRootCrumb
                        objectName: "rootCrumb"
                        readonly property bool current: view.browser.crumbs.length === 0
                        visible: rootSlot.children.length === 0
                        anchors.verticalCenter: parent.verticalCenter
                        text: view.browser.rootTitle
                        pointSize: 11.5
                        font.weight: current ? Font.Bold : Font.Medium
                        color: current ? Theme.textPrimary : Theme.textSecondary
                        TapHandler {
                            enabled: !plainRootCrumb.current
                            onTapped: view.browser.navigate([])
                        }
                    }
                    Repeater {
                        model: view.browser.crumbs
                        delegate: Row {
                            id: crumb
                            required property var modelData
                            required property int index
                            readonly property bool current: index === view.browser.crumbs.length - 1
                            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                            spacing: 4
                            VText {
                                anchors.verticalCenter: parent.verticalCenter
                                text: "\u203A"
                                pointSize: 12
                                font.weight: Font.DemiBold
                                color: Theme.textTertiary
                            }
                            VText {
                                objectName: "crumb-" + crumb.modelData.title
                                anchors.verticalCenter: parent.verticalCenter
                                text: crumb.modelData.title
                                pointSize: 11.5
                                font.weight: crumb.current ? Font.Bold : Font.Medium
                                color: crumb.current ? Theme.textPrimary : Theme.textSecondary
                                TapHandler {
                                    enabled: !crumb.current
                                    onTapped: view.browser.navigate(crumb.modelData.path)
                                }
                            }
                        }
                    }
                }
            }
        }
        Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
        Rectangle {
            objectName: "cellLegend"
            visible: view.honeycomb && view.fieldMode && view.browser.fieldQuantum > 0
            implicitWidth: legendRow.implicitWidth + 18
            implicitHeight: legendRow.implicitHeight + 8
            radius: height / 2
            color: Theme.well
            Row {
                id: legendRow
                anchors.centerIn: parent
                spacing: 4
                VText { text: "1 cell ="; pointSize: 10.5; font.weight: Font.Medium; color: Theme.textTertiary }
                VText {
                    objectName: "cellQuantum"
                    text: UsageText.bytes(view.browser.fieldQuantum)
                    pointSize: 10.5
                    font.weight: Font.Medium
                }
            }
            HoverHandler { id: legendHover }
            ToolTip.visible: legendHover.hovered
            ToolTip.delay: 700
            ToolTip.text: "Every cell in the field is worth this much. It changes as you go deeper."
        }
        Rectangle {
            implicitWidth: modeRow.implicitWidth + 6
            implicitHeight: modeRow.implicitHeight + 6
            radius: height / 2
            color: Theme.well
            Row {
                id: modeRow
                anchors.centerIn: parent
                spacing: 2
                Repeater {
                    model: [{ mode: "field", label: "Field" }, { mode: "list", label: "List" }]
                    delegate: Rectangle {
                        id: segment
                        required property var modelData
                        readonly property bool chosen: view.browser.effectiveMode === modelData.mode
                        objectName: "mode-" + modelData.mode
                        width: segmentText.implicitWidth + 22
                        height: segmentText.implicitHeight + 6
                        radius: height / 2
                        color: chosen ? Theme.raised : "transparent"
                        enabled: !view.browser.atPool
                        VText {
                            id: segmentText
                            anchors.centerIn: parent
                            text: segment.modelData.label
                            pointSize: 11
                            font.weight: segment.chosen ? Font.DemiBold : Font.Medium
                            color: segment.chosen ? Theme.textPrimary : Theme.textTertiary
                        }
                        TapHandler { onTapped: view.browser.mode = segment.modelData.mode }
                    }
                }
            }
        }
    }

    // 2. Notice row.
    RowLayout {
        objectName: "noticeRow"
        visible: view.browser.noticeMessage.length > 0
        Layout.fillWidth: true
        spacing: 8
        VText { text: "\u21B3"; pointSize: 12; font.weight: Font.DemiBold; color: Theme.textTertiary }
        VText {
            objectName: "noticeMessage"
            text: view.browser.noticeMessage
            pointSize: 11.5
            color: Theme.textSecondary
            wrapMode: Text.Wrap
            Layout.maximumWidth: view.width * 0.7
        }
        VText {
            objectName: "noticeAction"
            visible: view.browser.noticeHasAction
            text: view.browser.noticeActionTitle
            pointSize: 11.5
            font.weight: Font.DemiBold
            color: Theme.accent
            TapHandler { onTapped: view.browser.runNoticeAction() }
        }
        Item { Layout.fillWidth: true }
    }

    // 3. Measuring card.
    CardBackground {
        objectName: "measuringCard"
        visible: view.browser.busy
        padding: 10
        Layout.fillWidth: true
        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                VText {
                    objectName: "measuringLabel"
                    text: view.browser.busyLabel.length > 0 ? "Measuring " + view.browser.busyLabel : "Measuring\u2026"
                    pointSize: 11.5
                    font.weight: Font.Medium
                    color: Theme.textSecondary
                    elide: Text.ElideMiddle
                    Layout.fillWidth: true
                }
                VText {
                    visible: view.browser.busyFraction >= 0
                    text: UsageText.wholePercent(view.browser.busyFraction)
                    pointSize: 10.5
                    color: Theme.textTertiary
                }
            }
            // The progress bar, without an animation: it follows the walk's own pace.
            Rectangle {
                visible: view.browser.busyFraction >= 0
                Layout.fillWidth: true
                implicitHeight: 6
                radius: 3
                color: Theme.well
                Rectangle {
                    width: parent.width * Math.max(0, Math.min(1, view.browser.busyFraction))
                    height: parent.height
                    radius: 3
                    color: Theme.accent
                }
            }
        }
    }

    // 4. Content.
    Item {
        id: content
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 220
        readonly property bool hasSlices: view.browser.sliceCount > 0

        ColumnLayout {
            anchors.fill: parent
            visible: view.fieldMode && content.hasSlices && view.honeycomb
            spacing: 12
            HoneycombChart {
                id: honeycomb
                objectName: "honeycomb"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 150
                level: view.browser.level
                cellRadius: 12
                hoverHighlight: true
                activeId: view.browser.activeChildId
                scanning: view.browser.busy
                ticks: view.browser.ticks
                onCellCountChanged: view.browser.fieldCells = cellCount
                Component.onCompleted: view.browser.fieldCells = cellCount
                onOpenRequested: (title) => view.browser.open(title)
                onSelectRequested: (title) => view.browser.select(title)
            }
            FlowLayout {
                objectName: "chips"
                Layout.fillWidth: true
                spacing: 10
                lineSpacing: 4
                Repeater {
                    model: view.browser.fieldSlices
                    delegate: Item {
                        id: chipItem
                        required property var modelData
                        implicitWidth: chip.implicitWidth
                        implicitHeight: chip.implicitHeight
                        UsageRow {
                            id: chip
                            objectName: "chip-" + chipItem.modelData.title
                            anchors.fill: parent
                            style: "chip"
                            title: chipItem.modelData.title
                            size: chipItem.modelData.size
                            fraction: chipItem.modelData.fraction
                            sliceColor: chipItem.modelData.sliceColor
                            kind: chipItem.modelData.kind
                            pending: chipItem.modelData.pending
                            freeSpace: chipItem.modelData.freeSpace
                            cells: chipItem.modelData.cells
                            busyLabel: view.browser.busy ? view.browser.busyLabel : ""
                            selectable: view.browser.selectable
                            tick: view.browser.ticks[chipItem.modelData.title] ?? 0
                            onActivated: (t) => view.browser.activate(t)
                            onToggled: (t) => view.browser.toggle(t)
                        }
                    }
                }
            }
        }
        PulseRailChart {
            objectName: "railChart"
            anchors.fill: parent
            visible: view.fieldMode && content.hasSlices && !view.honeycomb
            level: view.browser.level
            activeId: view.browser.activeChildId
            busyLabel: view.browser.busy ? view.browser.busyLabel : ""
            history: view.browser.history
            historyColors: view.browser.historyColors
            historyCaption: view.browser.historyCaption
            scrollsRows: view.scrollsInternally
            ticks: view.browser.ticks
            selectable: view.browser.selectable
            onToggled: (title) => view.browser.toggle(title)
            onOpenRequested: (title) => view.browser.open(title)
            onSelectRequested: (title) => view.browser.select(title)
            onActivated: (title) => view.browser.activate(title)
        }
        EmptyStateView {
            objectName: "fieldEmpty"
            anchors.fill: parent
            visible: view.fieldMode && !content.hasSlices
            icon: "hexagon"
            title: view.browser.busy ? "Measuring\u2026" : "Nothing in here"
            message: view.browser.busy ? "Cells appear as each item is measured."
                                       : "This folder has nothing left to show at this level."
        }
        ListView {
            id: list
            objectName: "usageList"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: listFooter.top
            visible: !view.fieldMode && view.browser.rowCount > 0
            clip: true
            model: view.browser.rows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: Column {
                id: listRow
                required property string title
                required property real size
                required property real fraction
                required property color sliceColor
                required property string kind
                required property string path
                required property string detail
                required property bool pending
                required property bool freeSpace
                required property bool browsable
                width: ListView.view.width
                UsageRow {
                    objectName: "listRow-" + listRow.title
                    width: parent.width
                    style: "list"
                    title: listRow.title
                    size: listRow.size
                    fraction: listRow.fraction
                    sliceColor: listRow.sliceColor
                    kind: listRow.kind
                    path: listRow.path
                    detail: listRow.detail
                    pending: listRow.pending
                    freeSpace: listRow.freeSpace
                    browsable: listRow.browsable
                    selectable: view.browser.selectable
                    tick: view.browser.ticks[listRow.title] ?? 0
                    onActivated: (t) => view.browser.activate(t)
                    onToggled: (t) => view.browser.toggle(t)
                }
                Rectangle { width: parent.width; height: 1; color: Theme.cardBorder; opacity: 0.6 }
            }
        }
        VText {
            id: listFooter
            objectName: "listFooter"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            visible: list.visible
            topPadding: 8
            text: "Every item at this level, largest first \u2014 nothing folded away. "
                  + view.browser.rowCount + " item" + (view.browser.rowCount === 1 ? "" : "s") + "."
            pointSize: 10.5
            color: Theme.textTertiary
            wrapMode: Text.Wrap
        }
        EmptyStateView {
            objectName: "listEmpty"
            anchors.fill: parent
            visible: !view.fieldMode && view.browser.rowCount === 0
            icon: "list.bullet"
            title: view.browser.busy ? "Measuring\u2026" : "Nothing in here"
            message: "Items appear as they're measured."
        }
    }

    // 5. Detail card.
    CardBackground {
        objectName: "detailCard"
        visible: view.child.title !== undefined
        padding: 12
        Layout.fillWidth: true
        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 12
            HexSwatch {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 2
                implicitWidth: 12
                implicitHeight: 13
                color: view.child.color !== undefined ? view.child.color : Theme.raised
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    VText {
                        objectName: "detailTitle"
                        text: view.child.title !== undefined ? view.child.title : ""
                        pointSize: 13
                        font.weight: Font.DemiBold
                        elide: Text.ElideMiddle
                        Layout.maximumWidth: view.width * 0.5
                    }
                    VText {
                        text: view.child.size !== undefined ? UsageText.bytes(view.child.size) : ""
                        pointSize: 12
                        font.weight: Font.Medium
                        color: Theme.textSecondary
                    }
                    Item { Layout.fillWidth: true }
                }
                VText {
                    objectName: "detailPath"
                    visible: view.child.path !== undefined
                    text: view.child.path !== undefined ? view.child.path : ""
                    font.family: "monospace"
                    pointSize: 10.5
                    color: Theme.textTertiary
                    elide: Text.ElideMiddle
                    Layout.fillWidth: true
                }
                VText {
                    visible: view.child.detail !== undefined && view.child.detail.length > 0
                    text: view.child.detail !== undefined ? view.child.detail : ""
                    pointSize: 11
                    color: Theme.textSecondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            PillButtonStyle {
                visible: view.child.fullPath !== undefined
                text: "Show in File Manager"
                kind: "quiet"
                compact: true
                onClicked: UsageActions.reveal(view.child.fullPath)
            }
            VText {
                objectName: "detailClose"
                Layout.alignment: Qt.AlignTop
                text: "\u2715"
                pointSize: 11
                font.weight: Font.Bold
                color: Theme.textTertiary
                TapHandler { onTapped: view.browser.clearSelection() }
            }
        }
    }
}
