pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.UsageScreens

// A compact usage card: header with the big figure, a small chart in the user's chart style and,
// under a honeycomb, a legend of the slices. Every click on it runs `open`.
Item {
    id: card
    property string title
    property string systemImage
    property string headline
    property string caption
    property var level
    // The level's slices as plain values (the legend).
    property var slices: []
    property real cellRadius: 12
    property real chartHeight: 150
    readonly property bool hovering: hover.hovered
    readonly property bool hasSlices: level !== null && level !== undefined && level.count > 0
    signal open()

    implicitHeight: body.implicitHeight + 32
    Accessible.role: Accessible.Button
    Accessible.name: title + ". " + headline + ". " + caption
    Accessible.description: "Opens the full " + title + " page."

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: card.hovering ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.45) : Theme.cardBorder
    }
    HoverHandler { id: hover }
    TapHandler { onTapped: card.open() }

    ColumnLayout {
        id: body
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            SymbolImage { symbol: card.systemImage; pointSize: 12; tint: Theme.textSecondary }
            VText { text: card.title; pointSize: 12; font.weight: Font.DemiBold; color: Theme.textSecondary }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
            VText { objectName: "headline"; text: card.headline; pointSize: 19; font.weight: Font.Bold }
            VText {
                text: card.caption
                pointSize: 10.5
                color: Theme.textTertiary
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.maximumWidth: 220
            }
            Row {
                spacing: 3
                VText { text: "Explore"; pointSize: 9.5; font.weight: Font.DemiBold; color: Theme.accent }
                VText { text: "\u203A"; pointSize: 10; font.weight: Font.DemiBold; color: Theme.accent }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: card.chartHeight
            Rectangle {
                anchors.fill: parent
                visible: !card.hasSlices
                radius: 8
                color: Theme.well
                VText {
                    anchors.centerIn: parent
                    text: "Reading\u2026"
                    pointSize: 11
                    color: Theme.textTertiary
                }
            }
            HoneycombChart {
                objectName: "cardHoneycomb"
                anchors.fill: parent
                visible: card.hasSlices && !ChartStyle.pulseRail
                level: card.level
                cellRadius: card.cellRadius
                hoverHighlight: false
                onOpenRequested: card.open()
                onSelectRequested: card.open()
            }
            PulseRailChart {
                anchors.fill: parent
                visible: card.hasSlices && ChartStyle.pulseRail
                level: card.level
                scrollsRows: true
                onOpenRequested: card.open()
                onSelectRequested: card.open()
                onActivated: card.open()
            }
        }
        FlowLayout {
            visible: card.hasSlices && !ChartStyle.pulseRail
            Layout.fillWidth: true
            spacing: 12
            lineSpacing: 5
            Repeater {
                model: card.slices
                delegate: Row {
                    id: entry
                    required property var modelData
                    spacing: 6
                    HexSwatch {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 9
                        height: 10
                        color: entry.modelData.freeSpace ? Theme.raised : entry.modelData.sliceColor
                        hollow: entry.modelData.freeSpace
                    }
                    VText {
                        text: entry.modelData.title
                        pointSize: 10.5
                        color: entry.modelData.freeSpace ? Theme.textSecondary : Theme.textPrimary
                    }
                    VText { text: UsageText.bytes(entry.modelData.size); pointSize: 10.5; color: Theme.textSecondary }
                    VText { text: UsageText.wholePercent(entry.modelData.fraction); pointSize: 10.5; color: Theme.textTertiary }
                }
            }
        }
    }
}
