pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell
import Velmora.UsageScreens

// The first crumb of the Disk Usage browser: the chosen volume's name, opening a menu of the
// mounted volumes.
Rectangle {
    id: picker
    required property DiskUsageScreen screenModel
    property bool menuEnabled: true
    objectName: "drivePicker"
    implicitWidth: pickerRow.implicitWidth + 9
    implicitHeight: pickerRow.implicitHeight + 4
    radius: height / 2
    color: Qt.rgba(Theme.raised.r, Theme.raised.g, Theme.raised.b, 0.5)

    Row {
        id: pickerRow
        x: 7
        anchors.verticalCenter: parent.verticalCenter
        spacing: 5
        SymbolImage {
            anchors.verticalCenter: parent.verticalCenter
            symbol: picker.screenModel.pickerIcon
            pointSize: 10.5
            tint: Theme.textSecondary
        }
        VText {
            objectName: "pickerTitle"
            text: picker.screenModel.pickerTitle
            pointSize: 11.5
            font.weight: picker.screenModel.atVolumeTop ? Font.Bold : Font.Medium
            color: picker.screenModel.atVolumeTop ? Theme.textPrimary : Theme.textSecondary
        }
    }
    TapHandler {
        enabled: picker.menuEnabled
        onTapped: driveMenu.popup()
    }
    HoverHandler { id: pickerHover }
    ToolTip.visible: pickerHover.hovered && !driveMenu.visible
    ToolTip.delay: 700
    ToolTip.text: "Choose which drive to measure."
    Menu {
        id: driveMenu
        objectName: "driveMenu"
        Repeater {
            model: picker.screenModel.driveMenu
            delegate: MenuItem {
                required property var modelData
                objectName: "drive-" + modelData.mountPoint
                text: modelData.title
                onTriggered: picker.screenModel.selectVolume(modelData.mountPoint)
            }
        }
    }
}
