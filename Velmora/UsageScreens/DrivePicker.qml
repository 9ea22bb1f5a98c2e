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
    FontMetrics {
        id: menuFont
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
    Menu {
        id: driveMenu
        objectName: "driveMenu"
        y: picker.height + 4
        // As wide as the longest entry (symbol, spacing and padding beside its text).
        width: {
            let widest = 0
            for (const entry of picker.screenModel.driveMenu)
                widest = Math.max(widest, menuFont.advanceWidth(entry.title))
            return Math.max(200, widest + 50)
        }
        palette.window: Theme.raised
        palette.dark: Theme.cardBorder
        Repeater {
            model: picker.screenModel.driveMenu
            delegate: UsageMenuItem {
                required property var modelData
                objectName: "drive-" + modelData.mountPoint
                text: modelData.title
                symbol: modelData.icon
                onTriggered: picker.screenModel.selectVolume(modelData.mountPoint)
            }
        }
    }
}
