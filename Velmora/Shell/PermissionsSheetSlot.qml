import QtQuick
import Velmora.Shell

// The permissions sheet: the screen the router names, or a plain panel with a Done button until
// that screen is built. Closing it sets the sheet's presented state to false.
Loader {
    id: root
    required property var controller
    Component.onCompleted: {
        const url = controller.permissionsSheetSource()
        if (url.toString().length > 0) setSource(url)
        else sourceComponent = fallback
    }
    onLoaded: if (item && item.hasOwnProperty("dismiss")) item.dismiss.connect(() => root.controller.dismissPermissions())

    Component {
        id: fallback
        Rectangle {
            implicitWidth: 560
            implicitHeight: 320
            radius: 12
            color: Theme.background
            EmptyStateView {
                anchors.fill: parent
                anchors.bottomMargin: 60
                icon: "checkmark.shield"
                title: qsTr("Permissions")
                message: qsTr("Velmora can’t set up its permissions from here yet.")
            }
            PillButtonStyle {
                objectName: "permissionsDone"
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 28
                text: qsTr("Done")
                onClicked: root.controller.dismissPermissions()
            }
        }
    }
}
