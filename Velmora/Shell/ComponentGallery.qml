pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// Every shared component in its main states, for screenshots and visual checks.
Rectangle {
    id: root
    width: 1120
    height: 900
    color: Theme.background

    readonly property list<string> paletteNames: ["background", "card", "well", "raised", "accent", "good", "warning",
                                         "danger", "textPrimary", "textSecondary", "textTertiary", "cardBorder"]

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 18

        SectionHeader {
            Layout.fillWidth: true
            title: "Components"
            subtitle: "The palette and the shared pieces every screen is built from."
            details: "A long hint that wraps inside the popover's width and is never cut off, however long the sentence grows."
            PillButtonStyle { text: "Scan"; compact: true }
            IconButton { system: "arrow.clockwise"; help: "Refresh" }
        }

        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: root.paletteNames
                Column {
                    id: swatch
                    required property string modelData
                    spacing: 4
                    Rectangle {
                        width: 76; height: 34; radius: 6
                        color: Theme[swatch.modelData]
                        border.width: 1
                        border.color: Qt.rgba(1, 1, 1, 0.15)
                    }
                    VText { text: swatch.modelData; pointSize: 10; color: Theme.textSecondary }
                }
            }
        }

        Row {
            spacing: 12
            PillButtonStyle { text: "Get Started"; kind: "primary" }
            PillButtonStyle { text: "Cancel"; kind: "quiet" }
            PillButtonStyle { text: "Move to Trash"; kind: "destructive" }
            PillButtonStyle { text: "Done"; kind: "success" }
            PillButtonStyle { text: "Clean"; kind: "primary"; enabled: false }
            PillButtonStyle { text: "Rescan"; kind: "quiet"; compact: true }
            PillButtonStyle { text: "Go"; kind: "primary"; compact: true }
        }

        Row {
            spacing: 12
            ToggleSwitch { checked: true; anchors.verticalCenter: parent.verticalCenter }
            ToggleSwitch { checked: false; anchors.verticalCenter: parent.verticalCenter }
            ToggleSwitch { checked: true; enabled: false; anchors.verticalCenter: parent.verticalCenter }
            MenuPicker { model: ["Every 2 hours", "Once a day", "Custom…"]; currentIndex: 1; implicitWidth: 150 }
            MenuPicker { model: ["minutes", "hours", "days"]; currentIndex: 2; implicitWidth: 92; enabled: false }
            NumberStepper { from: 1; to: 31; value: 3 }
            NumberStepper { from: 1; to: 31; value: 31 }
            TimeField { time: "09:00" }
            TimeField { time: "23:59"; enabled: false }
        }

        StatRail {
            Layout.fillWidth: true
            icon: "doc.on.doc"
            title: "Reclaimable"
            value: "12.48 GB"
            valueSuffix: "in 342 sets"
            color: Theme.accent
            RowLayout {
                spacing: 28
                StatRailMetric { label: "Files"; value: "1,204" }
                StatRailMetric { label: "Sets"; value: "342" }
                StatRailMetric { label: "Largest"; value: "2.1 GB" }
            }
        }
        StatRail {
            Layout.fillWidth: true
            icon: "power"
            title: "Startup items"
            value: "27"
            color: Theme.good
            StatRailBar {
                segments: [
                    StatSegment { label: "enabled"; count: 18; color: Theme.good },
                    StatSegment { label: "disabled"; count: 7; color: Theme.textTertiary },
                    StatSegment { label: "needs attention"; count: 1; color: Theme.warning },
                    StatSegment { label: "hidden"; count: 0; color: Theme.danger }
                ]
            }
        }
        StatRail {
            Layout.fillWidth: true
            icon: "memorychip"
            title: "Nothing counted"
            value: "A very long value that has to shrink"
            color: Theme.warning
            StatRailBar { segments: [] }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            Column {
                Layout.fillWidth: true
                spacing: 10
                UsageBar { width: parent.width; fraction: 0 }
                UsageBar { width: parent.width; fraction: 0.42; color: Theme.accent }
                UsageBar { width: parent.width; fraction: 0.86; color: Theme.warning }
                UsageBar { width: parent.width; fraction: 1.3; color: Theme.danger }
            }
            Row {
                spacing: 8
                StatusChip { text: "Ready"; color: Theme.good }
                StatusChip { text: "Needs approval"; color: Theme.warning }
                StatusChip { text: "Failed"; color: Theme.danger }
                StatusChip { text: "Scanning"; color: Theme.accent }
            }
            Row {
                spacing: 8
                IconButton { system: "folder"; help: "Reveal" }
                IconButton { system: "trash"; help: "Move to Trash"; tint: Theme.danger }
                IconButton { system: "info.circle"; help: "Details"; tint: Theme.accent }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 16
            CardBackground {
                Layout.fillWidth: true
                Layout.fillHeight: true
                padding: 18
                EmptyStateView {
                    anchors.fill: parent
                    icon: "checkmark.circle"
                    title: "Nothing to clean"
                    message: "Everything Velmora looks at is tidy. Run a scan again later to see what has built up."
                }
            }
            CardBackground {
                Layout.preferredWidth: 340
                Layout.fillHeight: true
                padding: 18
                Column {
                    spacing: 10
                    // Room for the open popover above the hint, inside the card.
                    Item { width: 1; height: 84 }
                    Row {
                        spacing: 8
                        VText { text: "Hint, open:"; color: Theme.textSecondary; anchors.verticalCenter: parent.verticalCenter }
                        InfoHint {
                            objectName: "openHint"
                            text: "Popovers wrap long text inside their width."
                            popoverWidth: 200
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    VText { text: "Card content padded by 18"; color: Theme.textSecondary }
                }
            }
        }
    }
}
