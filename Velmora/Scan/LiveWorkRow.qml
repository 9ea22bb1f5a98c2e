import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.Scan

// One live work line: step, running value, detail, elapsed time, and a progress bar when the
// fraction is known or else the trace of recent increments.
ColumnLayout {
    id: root
    property string step
    property var value
    property var detail
    property var fraction
    property var deltas: []
    property var since
    property color color: Theme.accent
    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        VText {
            text: root.step
            pointSize: 11.5
            font.weight: Font.DemiBold
        }
        RollingNumber {
            objectName: "liveValue"
            visible: root.value !== undefined && root.value !== null
            text: visible ? String(root.value) : ""
            pointSize: 11.5
            weight: Font.DemiBold
            color: root.color
        }
        VText {
            visible: root.detail !== undefined && root.detail !== null
            text: visible ? String(root.detail) : ""
            pointSize: 11
            color: Theme.textTertiary
        }
        Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
        ElapsedLabel {
            visible: root.since !== undefined && root.since !== null
            since: visible ? root.since : new Date()
        }
    }
    UsageBar {
        visible: root.fraction !== undefined && root.fraction !== null
        Layout.fillWidth: true
        color: root.color
        fraction: visible ? (isNaN(root.fraction) ? 0 : Math.max(0, Math.min(1, root.fraction))) : 0
    }
    WorkTrace {
        visible: (root.fraction === undefined || root.fraction === null) && root.deltas.length > 0
        Layout.fillWidth: true
        deltas: root.deltas
        color: root.color
        traceHeight: 12
    }
}
