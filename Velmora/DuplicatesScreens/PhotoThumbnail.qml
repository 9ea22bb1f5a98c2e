import QtQuick
import Velmora.Shell

// A photo's thumbnail, decoded off the main thread; the "photo" symbol until (or unless) it loads.
Rectangle {
    id: root
    property string path
    property color borderColor: Theme.cardBorder
    property real borderWidth: 1
    radius: 10
    color: Theme.well
    clip: true

    SymbolImage {
        anchors.centerIn: parent
        visible: image.status !== Image.Ready
        symbol: "photo"
        pointSize: 24
        tint: Theme.textTertiary
    }
    Image {
        id: image
        anchors.fill: parent
        asynchronous: true
        cache: false
        fillMode: Image.PreserveAspectCrop
        sourceSize.width: Math.ceil(root.width * 2)
        sourceSize.height: Math.ceil(root.height * 2)
        source: root.path.length > 0 ? "image://photothumb/" + encodeURIComponent(root.path) : ""
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: "transparent"
        border.width: root.borderWidth
        border.color: root.borderColor
    }
}
