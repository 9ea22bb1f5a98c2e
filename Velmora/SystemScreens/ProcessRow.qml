import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App

// One process: its icon, name and place, CPU and memory figures, and the priority, quit and
// force-quit buttons.
Item {
    id: row
    required property int pid
    required property string name
    required property string detail
    required property string cpuText
    required property bool cpuHigh
    required property string memoryText
    required property bool hasMemory
    required property bool showsAppIcon
    // The bundle or program the row's icon comes from; the symbol stands in when it has none.
    required property string iconPath
    required property bool notResponding
    required property int nice
    // The widths the column header lines up with.
    readonly property real cpuWidth: 58
    readonly property real memoryWidth: 78
    readonly property real buttonsWidth: 4 * 24 + 3 * 4

    signal quit()
    signal forceQuit()
    signal priority(string band)

    implicitHeight: content.implicitHeight + 10
    objectName: "processRow"

    Rectangle {
        anchors.fill: parent
        radius: 6
        color: hover.hovered ? Theme.well : "transparent"
    }
    HoverHandler {
        id: hover
    }
    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 5
        anchors.bottomMargin: 5
        spacing: 10

        Item {
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            SymbolImage {
                anchors.centerIn: parent
                visible: !appIcon.loaded
                symbol: row.showsAppIcon ? "macwindow" : "gearshape"
                pointSize: 11
                tint: row.showsAppIcon ? Theme.textSecondary : Theme.textTertiary
            }
            AppIcon {
                id: appIcon
                objectName: "processIcon"
                anchors.fill: parent
                path: row.iconPath
                pixels: 36
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                VText {
                    // Its whole width when there is room (fractional widths would elide), less when not.
                    Layout.fillWidth: true
                    Layout.preferredWidth: Math.ceil(implicitWidth) + 1
                    Layout.maximumWidth: Math.ceil(implicitWidth) + 1
                    text: row.name
                    pointSize: 12
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                StatusChip {
                    visible: row.notResponding
                    text: qsTr("Not responding")
                    color: Theme.warning
                }
                Item {
                    Layout.fillWidth: true
                }
            }
            VText {
                Layout.fillWidth: true
                text: row.detail
                pointSize: 10
                color: Theme.textTertiary
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
        }
        VText {
            Layout.preferredWidth: row.cpuWidth
            horizontalAlignment: Text.AlignRight
            text: row.cpuText
            pointSize: 11
            color: row.cpuHigh ? Theme.warning : Theme.textSecondary
        }
        VText {
            id: memory
            Layout.preferredWidth: row.memoryWidth
            horizontalAlignment: Text.AlignRight
            text: row.memoryText
            pointSize: 11.5
            font.weight: Font.Medium
            color: row.hasMemory ? Theme.textPrimary : Theme.textTertiary
            HoverHandler {
                id: memoryHover
            }
            ToolTip.visible: !row.hasMemory && memoryHover.hovered
            ToolTip.delay: 700
            ToolTip.text: qsTr("Install the Maintenance Helper to read system processes’ memory")
        }
        RowLayout {
            spacing: 4
            RowIconButton {
                objectName: "raisePriority"
                system: "hare"
                help: qsTr("Raise priority")
                active: row.nice < -4
                onActivated: row.priority(row.nice < -4 ? "normal" : "high")
            }
            RowIconButton {
                objectName: "lowerPriority"
                system: "tortoise"
                help: qsTr("Lower priority")
                active: row.nice > 4
                onActivated: row.priority(row.nice < 5 ? "low" : "normal")
            }
            RowIconButton {
                objectName: "quitProcess"
                system: "power"
                help: qsTr("Quit") + " " + row.name
                onActivated: row.quit()
            }
            RowIconButton {
                objectName: "forceQuitProcess"
                system: "xmark.octagon"
                help: qsTr("Force quit") + " " + row.name
                tint: Theme.danger
                onActivated: row.forceQuit()
            }
        }
    }
}
