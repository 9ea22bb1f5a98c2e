pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.DrivesScreens

// One sync rule on a card: what it syncs, its live state and progress, its last outcome, and its
// schedule. The card keeps nothing: every change goes to the screen's model.
CardBackground {
    id: root
    required property FileSyncModel screen
    required property string jobId
    required property string title
    required property int direction
    required property bool ruleEnabled
    required property string driveLine
    required property string stateText
    required property string stateTone
    required property bool running
    required property string trailingText
    required property bool trailingIsCounts
    required property bool hasFraction
    required property real fraction
    required property string statusText
    required property string detailText
    required property string currentFile
    required property string currentPercent
    required property string moreText
    required property string conflicts
    required property int preset
    required property string nextRun
    required property string lastRun
    required property bool showDetail
    required property bool showInterval
    required property bool showWeekday
    required property bool showDay
    required property bool showTime
    required property int unit
    required property int every
    required property int everyLow
    required property int everyHigh
    required property int weekday
    required property int dayOfMonth
    required property string timeText
    signal edit()
    signal remove()

    readonly property color stateColor: {
        switch (root.stateTone) {
        case "accent": return Theme.accent
        case "warning": return Theme.warning
        case "danger": return Theme.danger
        case "tertiary": return Theme.textTertiary
        default: return Theme.textSecondary
        }
    }
    readonly property var directionSymbols: ["arrow.right", "arrow.left.arrow.right", "arrow.left"]
    readonly property var directionChips: ["TO DRIVE", "BOTH WAYS", "FROM DRIVE"]

    objectName: "syncRow"
    padding: 16
    contentHeight: content.implicitHeight

    // The running stripe along the leading edge.
    Rectangle {
        x: -root.leftPadding + 1
        y: 12 - root.topPadding
        width: 3
        height: root.height - 24
        radius: 2
        color: Theme.accent
        opacity: root.running ? 1 : 0
    }

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 14
            Rectangle {
                implicitWidth: 46
                implicitHeight: 46
                radius: 11
                color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.16)
                SymbolImage {
                    anchors.centerIn: parent
                    symbol: root.directionSymbols[root.direction]
                    pointSize: 16
                    tint: Theme.accent
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 7
                    VText {
                        objectName: "syncTitle"
                        Layout.maximumWidth: 320
                        text: root.title
                        pointSize: 14
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    StatusChip { text: root.directionChips[root.direction]; color: Theme.accent }
                    StatusChip {
                        objectName: "pausedChip"
                        visible: !root.ruleEnabled
                        text: "PAUSED"
                        color: Theme.textTertiary
                    }
                    Item { Layout.fillWidth: true }
                }
                VText {
                    objectName: "driveLine"
                    Layout.fillWidth: true
                    text: root.driveLine
                    pointSize: 11.5
                    color: Theme.textSecondary
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                }
            }
            RowLayout {
                Layout.leftMargin: 8
                spacing: 8
                ToggleSwitch {
                    id: scheduleSwitch
                    objectName: "scheduleSwitch"
                    checked: root.ruleEnabled
                    Accessible.name: qsTr("Scheduled")
                    onToggled: root.screen.setEnabled(root.jobId, scheduleSwitch.checked)
                    ToolTip.visible: hovered
                    ToolTip.delay: 700
                    ToolTip.text: root.ruleEnabled ? qsTr("Scheduled") : qsTr("Paused — can still be run by hand")
                }
                PillButtonStyle {
                    objectName: "runNowButton"
                    text: qsTr("Run Now")
                    compact: true
                    enabled: !root.running
                    onClicked: root.screen.run(root.jobId)
                }
                IconButton {
                    objectName: "editSyncButton"
                    system: "pencil"
                    help: qsTr("Edit")
                    onClicked: root.edit()
                }
                IconButton {
                    objectName: "removeSyncButton"
                    system: "trash"
                    help: qsTr("Remove")
                    tint: Theme.danger
                    onClicked: root.remove()
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Rectangle { implicitWidth: 7; implicitHeight: 7; radius: 3.5; color: root.stateColor }
            VText {
                objectName: "stateText"
                Layout.fillWidth: true
                Layout.minimumWidth: 8
                text: root.stateText
                pointSize: 11
                color: root.stateColor
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            VText {
                objectName: "trailingText"
                visible: text.length > 0
                text: root.trailingText
                pointSize: 10.5
                font.weight: root.trailingIsCounts ? Font.Medium : Font.Normal
                color: root.trailingIsCounts ? Theme.textSecondary : Theme.textTertiary
                maximumLineCount: 1
            }
        }

        ColumnLayout {
            objectName: "progressBlock"
            visible: root.running
            Layout.fillWidth: true
            Layout.topMargin: 1
            spacing: 5
            ProgressBar {
                objectName: "syncProgress"
                visible: root.hasFraction
                Layout.fillWidth: true
                from: 0
                to: 1
                value: root.fraction
                background: Rectangle { implicitHeight: 4; radius: 2; color: Theme.well }
                contentItem: Item {
                    implicitHeight: 4
                    Rectangle {
                        width: parent.width * root.fraction
                        height: parent.height
                        radius: 2
                        color: Theme.accent
                    }
                }
            }
            VText {
                objectName: "syncStatus"
                visible: !root.hasFraction
                text: root.statusText
                pointSize: 11
                font.weight: Font.DemiBold
                color: Theme.accent
            }
            VText {
                objectName: "syncDetail"
                visible: root.detailText.length > 0
                Layout.fillWidth: true
                text: root.detailText
                pointSize: 10.5
                color: Theme.textTertiary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            RowLayout {
                visible: root.currentFile.length > 0
                Layout.fillWidth: true
                spacing: 6
                VText {
                    Layout.maximumWidth: 360
                    text: root.currentFile
                    pointSize: 10.5
                    color: Theme.textSecondary
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                }
                VText {
                    visible: root.currentPercent.length > 0
                    text: root.currentPercent
                    pointSize: 10.5
                    color: Theme.textTertiary
                }
                VText {
                    visible: root.moreText.length > 0
                    text: root.moreText
                    pointSize: 10.5
                    color: Theme.textTertiary
                }
                Item { Layout.fillWidth: true }
            }
        }

        VText {
            objectName: "conflictsNote"
            visible: root.conflicts.length > 0
            Layout.fillWidth: true
            text: root.conflicts
            pointSize: 10.5
            color: Theme.warning
            wrapMode: Text.Wrap
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Qt.rgba(Theme.cardBorder.r, Theme.cardBorder.g, Theme.cardBorder.b, 0.6)
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                spacing: 16
                SymbolImage {
                    symbol: "clock.arrow.trianglehead.counterclockwise.rotate.90"
                    pointSize: 11
                    tint: root.ruleEnabled ? Theme.accent : Theme.textTertiary
                }
                MenuPicker {
                    id: presetMenu
                    objectName: "presetMenu"
                    implicitWidth: 160
                    model: root.screen.presetTitles
                    currentIndex: root.preset
                    onActivated: index => root.screen.choosePreset(root.jobId, index)
                    ToolTip.visible: hovered
                    ToolTip.delay: 700
                    ToolTip.text: qsTr("Stagger rules that share a drive so they don't all hit it at once — and if they collide anyway, Velmora runs them one at a time rather than in parallel.")
                }
                Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
                RunColumn { objectName: "nextRunColumn"; label: qsTr("Next run"); value: root.nextRun }
                RunColumn { objectName: "lastRunColumn"; label: qsTr("Last run"); value: root.lastRun }
            }
            ScheduleDetailEditor {
                objectName: "scheduleDetail"
                visible: root.showDetail
                enabled: root.ruleEnabled
                Layout.fillWidth: true
                Layout.leftMargin: 27
                screen: root.screen
                jobId: root.jobId
                showInterval: root.showInterval
                showWeekday: root.showWeekday
                showDay: root.showDay
                showTime: root.showTime
                unit: root.unit
                every: root.every
                everyLow: root.everyLow
                everyHigh: root.everyHigh
                weekday: root.weekday
                dayOfMonth: root.dayOfMonth
                timeText: root.timeText
            }
        }
    }

    component RunColumn: ColumnLayout {
        id: column
        property string label
        property string value
        Layout.preferredWidth: 84
        spacing: 1
        VText {
            Layout.alignment: Qt.AlignRight
            text: column.label
            pointSize: 9.5
            font.weight: Font.Medium
            color: Theme.textTertiary
        }
        VText {
            objectName: "runValue"
            Layout.alignment: Qt.AlignRight
            text: column.value
            pointSize: 11.5
            font.weight: Font.DemiBold
            color: root.ruleEnabled ? Theme.textPrimary : Theme.textTertiary
        }
    }
}
