import QtQuick
import Velmora.Shell
import Velmora.Scan

// The time since `since`, redrawn every 0.1 s: "4.2s", then "1:15".
VText {
    id: root
    property date since: new Date()
    property double now: Date.now()
    pointSize: 11
    font.weight: Font.DemiBold
    color: Theme.textSecondary
    text: ScanText.elapsed((root.now - root.since.getTime()) / 1000)
    Timer {
        interval: 100
        repeat: true
        running: root.visible
        onTriggered: root.now = Date.now()
    }
}
