pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.DuplicatesScreens

// The page shown while a scan runs: the stage strip, the reactor with two columns of readouts
// over its upper corners, and the status line with Cancel.
Item {
    id: root
    // The readouts, stage and status built from the scan's latest telemetry.
    property var progress: ({})
    // The telemetry itself, for the reactor.
    property var telemetry
    property bool running: false
    signal cancel()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        StageStrip {
            objectName: "stageStrip"
            Layout.fillWidth: true
            Layout.preferredHeight: 58
            stage: root.progress.stage ?? 0
            stageFraction: root.progress.stageFraction ?? 0
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ScanReactor {
                objectName: "scanReactor"
                anchors.fill: parent
                telemetry: root.telemetry
                running: root.running && root.visible
            }
            Item {
                anchors.fill: parent
                Column {
                    anchors.left: parent.left
                    anchors.top: parent.top
                    width: 168
                    // By position, so a readout keeps its place (and its rolling digits) as values change.
                    Repeater {
                        model: (root.progress.left ?? []).length
                        delegate: Readout {
                            required property int index
                            entry: root.progress.left[index] ?? ({})
                        }
                    }
                }
                Column {
                    anchors.right: parent.right
                    anchors.top: parent.top
                    width: 168
                    Repeater {
                        model: (root.progress.right ?? []).length
                        delegate: Readout {
                            required property int index
                            entry: root.progress.right[index] ?? ({})
                            trailing: true
                            anchors.right: parent?.right
                        }
                    }
                }
            }
        }

        Column {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            VText {
                objectName: "scanStatus"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, 560)
                text: root.progress.status ?? ""
                font.family: "monospace"
                pointSize: 11.5
                color: Theme.textTertiary
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
            PillButtonStyle {
                objectName: "cancelScan"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Cancel"
                kind: "quiet"
                compact: true
                onClicked: root.cancel()
            }
        }
    }

    component Readout: Column {
        id: readout
        property var entry: ({})
        property bool trailing: false
        bottomPadding: 10
        VText {
            anchors.right: readout.trailing ? parent.right : undefined
            text: readout.entry.label ?? ""
            pointSize: 9.5
            font.letterSpacing: 1.1
            color: Theme.textTertiary
        }
        RollingNumber {
            anchors.right: readout.trailing ? parent.right : undefined
            text: readout.entry.value ?? ""
            pointSize: 19
            weight: Font.DemiBold
            color: readout.entry.accent ? Theme.accent : Theme.textPrimary
        }
    }
}
