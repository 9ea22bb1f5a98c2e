import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.Scan

// Live progress while a scan runs or items move: it samples the shared scan pulse four times a
// second (never per file) and shows the files examined, their growth, the bytes seen, the folder
// being read and the time elapsed.
Item {
    id: root
    property string status
    // When the view was last shown: the elapsed time counts from there.
    property date started: new Date()
    onVisibleChanged: {
        if (!root.visible) return
        root.started = new Date()
        meter.restart()
    }
    // The sampled counters, for tests and pictures.
    readonly property alias sampler: pulse
    signal cancelRequested()

    implicitWidth: column.implicitWidth
    implicitHeight: Math.max(320, column.implicitHeight + 40)

    ScanPulseSampler { id: pulse }
    LiveMeter { id: meter }
    Timer {
        objectName: "pulseTimer"
        interval: 250
        repeat: true
        running: root.visible
        triggeredOnStart: true
        onTriggered: {
            pulse.sample()
            meter.record(pulse.files)
        }
    }

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: Math.min(parent.width, 520)
        spacing: 14
        VText {
            objectName: "scanStatus"
            Layout.alignment: Qt.AlignHCenter
            text: root.status
            pointSize: 15
            font.weight: Font.DemiBold
        }
        Row {
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            RollingNumber {
                id: count
                objectName: "filesExamined"
                text: ScanText.count(pulse.files)
                pointSize: 34
                weight: Font.Bold
            }
            VText {
                anchors.baseline: count.baseline
                text: qsTr("files examined")
                pointSize: 12
                color: Theme.textTertiary
            }
        }
        WorkTrace {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 320
            deltas: meter.deltas
            traceHeight: 22
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            VText {
                objectName: "bytesSeen"
                text: ScanText.bytes(pulse.bytes) + qsTr(" seen")
                pointSize: 11.5
                color: Theme.textSecondary
            }
            VText {
                objectName: "scanLocation"
                visible: pulse.location.length > 0
                text: "\u00B7 in " + pulse.location
                pointSize: 11.5
                color: Theme.textTertiary
                elide: Text.ElideMiddle
                maximumLineCount: 1
                Layout.maximumWidth: 260
            }
            ElapsedLabel { since: root.started }
        }
        PillButtonStyle {
            objectName: "scanCancel"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            kind: "quiet"
            compact: true
            text: qsTr("Cancel")
            onClicked: root.cancelRequested()
        }
    }
}
