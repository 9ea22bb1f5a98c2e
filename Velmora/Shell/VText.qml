import QtQuick
import Velmora.Shell

// Text in the app's font at a fixed size; `pointSize` is in points (logical pixels).
Text {
    property real pointSize: 13
    font.family: Theme.fontFamily
    font.pixelSize: pointSize
    color: Theme.textPrimary
    textFormat: Text.PlainText
}
