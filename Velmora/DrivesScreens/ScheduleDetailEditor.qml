pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.DrivesScreens

// The line under a rule's schedule menu that reads as a sentence: Every [3] [days] at [09:00],
// on [Monday] at [07:30], on the [15th] at [02:00]. Each change goes to the model at once.
RowLayout {
    id: root
    required property FileSyncModel screen
    required property string jobId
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
    spacing: 7

    component Label: VText {
        pointSize: 11
        color: Theme.textSecondary
    }

    Label { visible: root.showInterval; text: qsTr("Every") }
    NumberStepper {
        id: everyBox
        objectName: "everyStepper"
        visible: root.showInterval
        from: root.everyLow
        to: root.everyHigh
        value: root.every
        onValueModified: root.screen.setEvery(root.jobId, everyBox.value)
    }
    MenuPicker {
        objectName: "unitPicker"
        visible: root.showInterval
        implicitWidth: 92
        model: root.screen.unitTitles
        currentIndex: root.unit
        onActivated: index => root.screen.setUnit(root.jobId, index)
    }
    Label { visible: root.showWeekday; text: qsTr("on") }
    MenuPicker {
        objectName: "weekdayPicker"
        visible: root.showWeekday
        implicitWidth: 110
        model: root.screen.weekdayNames
        // Days are numbered 1 (the first name) to 7; a stored day outside that shows none.
        currentIndex: root.weekday >= 1 && root.weekday <= 7 ? root.weekday - 1 : -1
        onActivated: index => root.screen.setWeekday(root.jobId, index + 1)
    }
    Label { visible: root.showDay; text: qsTr("on the") }
    MenuPicker {
        id: dayPicker
        objectName: "dayPicker"
        visible: root.showDay
        implicitWidth: 72
        model: root.screen.dayTitles
        currentIndex: root.dayOfMonth >= 1 && root.dayOfMonth <= 31 ? root.dayOfMonth - 1 : -1
        onActivated: index => root.screen.setDayOfMonth(root.jobId, index + 1)
        ToolTip.visible: hovered
        ToolTip.delay: 700
        ToolTip.text: qsTr("Months too short for the date you pick run on their last day instead, so nothing is skipped in February.")
    }
    Label { visible: root.showTime; text: qsTr("at") }
    TimeField {
        objectName: "timeField"
        visible: root.showTime
        time: root.timeText
        onTimePicked: (hour, minute) => root.screen.setTime(root.jobId, hour, minute)
    }
    Item { Layout.fillWidth: true }
}
