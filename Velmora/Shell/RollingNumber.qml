pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Shell

// A running figure with digits of equal width. When the text changes, every character that
// changed rolls: the new one rises into place from below while the old one leaves upwards, eased
// out over `duration` ms. Under reduced motion the text just changes.
Item {
    id: root
    property string text
    property real pointSize: 13
    property int weight: Font.Normal
    property color color: Theme.textPrimary
    property string family: Theme.fontFamily
    property int duration: 200
    readonly property bool animated: !Theme.reduceMotion
    // How many characters are rolling right now.
    readonly property int rolling: slots.rollingCount

    implicitWidth: line.implicitWidth
    implicitHeight: metrics.height
    baselineOffset: metrics.ascent
    Accessible.role: Accessible.StaticText
    Accessible.name: root.text

    FontMetrics {
        id: metrics
        font.family: root.family
        font.pixelSize: root.pointSize
        font.weight: root.weight
    }
    // Every digit takes the width of the widest one, so figures do not shift as they change.
    readonly property real digitWidth: {
        let w = 0;
        for (let d = 0; d < 10; ++d)
            w = Math.max(w, metrics.advanceWidth(String(d)));
        return Math.ceil(w);
    }

    Row {
        id: line
        height: root.height
        Repeater {
            id: slots
            property int rollingCount: 0
            model: root.text.length
            delegate: Item {
                id: slot
                required property int index
                objectName: "char" + index
                readonly property string ch: root.text.charAt(index)
                readonly property bool digit: ch >= "0" && ch <= "9"
                property string shown: ch
                property string previous
                property real progress: 1
                // Only changes after the place appeared roll; its first character just shows.
                property bool ready: false
                Component.onCompleted: slot.ready = true
                width: slot.digit ? root.digitWidth : Math.ceil(metrics.advanceWidth(slot.ch))
                height: root.implicitHeight
                clip: slot.progress < 1

                onChChanged: {
                    if (!slot.ready || !root.animated || !root.visible) {
                        roll.stop();
                        slot.shown = slot.ch;
                        slot.progress = 1;
                        return;
                    }
                    slot.previous = slot.shown;
                    slot.shown = slot.ch;
                    roll.restart();
                }
                NumberAnimation {
                    id: roll
                    target: slot
                    property: "progress"
                    from: 0
                    to: 1
                    duration: root.duration
                    easing.type: Easing.OutCubic
                    onRunningChanged: slots.rollingCount += running ? 1 : -1
                }
                Component.onDestruction: if (roll.running) slots.rollingCount -= 1
                Connections {
                    target: root
                    function onAnimatedChanged() {
                        if (!root.animated) roll.complete();
                    }
                }
                Text {
                    width: parent.width
                    y: (1 - slot.progress) * slot.height
                    horizontalAlignment: Text.AlignHCenter
                    text: slot.shown
                    font: metrics.font
                    color: root.color
                    textFormat: Text.PlainText
                }
                Text {
                    visible: slot.progress < 1
                    width: parent.width
                    y: -slot.progress * slot.height
                    horizontalAlignment: Text.AlignHCenter
                    text: slot.previous
                    font: metrics.font
                    color: root.color
                    opacity: 1 - slot.progress
                    textFormat: Text.PlainText
                }
            }
        }
    }
}
