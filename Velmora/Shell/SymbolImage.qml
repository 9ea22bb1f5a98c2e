import QtQuick
import Velmora.Shell

// A symbol of the icon table drawn in one colour, sized like text of `pointSize`.
Image {
    id: root
    property string symbol
    property color tint: Theme.textPrimary
    property real pointSize: 13
    // Light, regular and medium glyphs differ only slightly in size here.
    property real glyphScale: 1.45

    readonly property real side: Math.round(pointSize * glyphScale)
    width: side
    height: side
    sourceSize.width: Math.ceil(side * Screen.devicePixelRatio)
    sourceSize.height: Math.ceil(side * Screen.devicePixelRatio)
    source: symbol.length > 0 ? "image://symbol/" + symbol + "/" + String(tint).substring(1) : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
    asynchronous: false
}
