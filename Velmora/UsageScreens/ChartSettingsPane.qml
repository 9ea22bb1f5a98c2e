pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.UsageScreens

// The charts pane of the settings window: one card per chart style with a live preview of a
// fixed sample; pressing a card stores its style.
Item {
    id: pane
    implicitWidth: 640
    implicitHeight: column.implicitHeight + 40

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            VText { text: "Usage charts"; pointSize: 15; font.weight: Font.DemiBold }
            VText {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                pointSize: 12
                color: Theme.textSecondary
                text: "How Disk Usage, Memory Usage and Smart Scan draw what they find. Both show identical numbers and drill down the same way \u2014 only the marks differ."
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Repeater {
                model: [
                    { raw: "honeycomb", name: "Honeycomb",
                      text: "A field of cells where one cell is worth a fixed number of bytes. Proportion is something you count, not something you estimate." },
                    { raw: "pulseRail", name: "Pulse Rail",
                      text: "One precise capacity rail, then a row per item \u2014 every bar starting from the same left edge, plus a real time axis for memory." }
                ]
                delegate: Item {
                    id: option
                    required property var modelData
                    readonly property bool selected: modelData.raw === "pulseRail" ? ChartStyle.pulseRail : !ChartStyle.pulseRail
                    objectName: "style-" + modelData.raw
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignTop
                    implicitHeight: optionColumn.implicitHeight + 24
                    Rectangle {
                        anchors.fill: parent
                        radius: 14
                        color: Theme.card
                        border.width: option.selected ? 1.5 : 1
                        border.color: option.selected ? Theme.accent : Theme.cardBorder
                    }
                    ColumnLayout {
                        id: optionColumn
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 9
                        RowLayout {
                            spacing: 7
                            Rectangle {
                                implicitWidth: 14
                                implicitHeight: 14
                                radius: 7
                                color: "transparent"
                                border.width: 1.5
                                border.color: option.selected ? Theme.accent : Theme.textTertiary
                                Rectangle {
                                    anchors.centerIn: parent
                                    visible: option.selected
                                    width: 6
                                    height: 6
                                    radius: 3
                                    color: Theme.accent
                                }
                            }
                            VText { text: option.modelData.name; pointSize: 13.5; font.weight: Font.DemiBold }
                            Rectangle {
                                visible: option.modelData.raw === "honeycomb"
                                implicitWidth: chipText.implicitWidth + 10
                                implicitHeight: chipText.implicitHeight + 2
                                radius: height / 2
                                color: Theme.well
                                VText { id: chipText; anchors.centerIn: parent; text: "default"; pointSize: 9; color: Theme.textTertiary }
                            }
                            Item { Layout.fillWidth: true }
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            // Room for the rail, its scale and one whole row under them.
                            implicitHeight: 127
                            radius: 8
                            color: Theme.well
                            clip: true
                            HoneycombChart {
                                anchors.fill: parent
                                anchors.margins: 6
                                visible: option.modelData.raw === "honeycomb"
                                enabled: false
                                level: ChartStyle.sampleLevel
                                cellRadius: 12
                            }
                            PulseRailChart {
                                anchors.fill: parent
                                anchors.margins: 8
                                visible: option.modelData.raw === "pulseRail"
                                interactive: false
                                level: ChartStyle.sampleLevel
                            }
                        }
                        VText {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            pointSize: 11
                            color: Theme.textSecondary
                            text: option.modelData.text
                        }
                    }
                    TapHandler { onTapped: ChartStyle.choose(option.modelData.raw) }
                }
            }
        }
        VText {
            text: "Switching takes effect immediately \u2014 no rescan needed."
            pointSize: 11
            color: Theme.textTertiary
        }
        Item { Layout.fillHeight: true }
    }
}
