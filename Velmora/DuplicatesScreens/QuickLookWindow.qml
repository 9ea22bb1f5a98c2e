import QtQuick
import QtQuick.Window
import Velmora.Shell
import Velmora.DuplicatesScreens

// The in-app preview of one file: the picture, the text, or its icon, name, size and type.
Window {
    id: root
    required property DuplicatesController controller
    property var info: ({})
    width: 720
    height: 540
    color: Theme.background
    title: root.info.name ?? ""

    function show(path) {
        root.info = root.controller.preview(path)
        root.visible = true
        root.raise()
        root.requestActivate()
    }

    Image {
        anchors.fill: parent
        anchors.margins: 16
        visible: root.info.kind === "image"
        asynchronous: true
        autoTransform: true
        fillMode: Image.PreserveAspectFit
        source: root.info.kind === "image" ? root.info.url : ""
    }
    Flickable {
        anchors.fill: parent
        anchors.margins: 16
        visible: root.info.kind === "text"
        contentHeight: textView.implicitHeight
        clip: true
        VText {
            id: textView
            width: parent.width
            text: root.info.text ?? ""
            font.family: "monospace"
            wrapMode: Text.WrapAnywhere
        }
    }
    Column {
        anchors.centerIn: parent
        visible: root.info.kind === "other"
        spacing: 8
        SymbolImage {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: "doc.on.doc"
            pointSize: 48
            tint: Theme.textTertiary
        }
        VText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.info.name ?? ""
            pointSize: 15
            font.weight: Font.DemiBold
        }
        VText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: (root.info.size ?? "") + " · " + (root.info.type ?? "")
            color: Theme.textSecondary
        }
    }
}
