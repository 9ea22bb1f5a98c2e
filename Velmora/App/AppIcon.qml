import QtQuick
import Velmora.App

// An application's own picture: `path` is its bundle, desktop entry, program or icon name. Drawn
// only once it has loaded; `loaded` tells the caller whether to draw its generic picture instead.
Image {
    id: root
    property string path
    // Pixels asked of the picture, per side.
    property int pixels: 64
    readonly property bool loaded: root.status === Image.Ready
    source: root.path.length > 0 ? AppIcons.source(root.path) : ""
    sourceSize.width: root.pixels
    sourceSize.height: root.pixels
    asynchronous: true
    fillMode: Image.PreserveAspectFit
    smooth: true
    mipmap: true
    visible: root.loaded
}
