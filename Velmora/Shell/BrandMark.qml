import QtQuick
import Velmora.Shell

// The app's logo and name.
Row {
    spacing: 8
    Image {
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        source: "AppLogo.svg"
        sourceSize.width: 48
        sourceSize.height: 48
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }
    VText {
        anchors.verticalCenter: parent.verticalCenter
        text: qsTr("Velmora")
        pointSize: 15
        font.weight: Font.Bold
    }
}
