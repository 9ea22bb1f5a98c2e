import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App
import Velmora.SystemScreens

// The live process table: header with count, notice, filter and the System switch; the
// not-responding banner; the sortable columns and one row per process; the force-quit question.
Item {
    id: root
    // The app-wide state, for the helper and the activity log; the list works without it.
    property AppState appState
    readonly property ProcessListModel processes: processModel

    implicitWidth: 640
    implicitHeight: 320

    ProcessListModel {
        id: processModel
        objectName: "processListModel"
        appState: root.appState
        active: root.visible
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            VText {
                text: qsTr("Processes")
                pointSize: 13
                font.weight: Font.DemiBold
            }
            VText {
                objectName: "processCount"
                text: processModel.visibleCount + qsTr(" of ") + processModel.sampledCount
                pointSize: 11
                color: Theme.textTertiary
            }
            VText {
                objectName: "processNotice"
                Layout.fillWidth: true
                text: processModel.notice
                pointSize: 11
                color: Theme.textSecondary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Rectangle {
                Layout.preferredWidth: 120
                Layout.preferredHeight: 24
                radius: height / 2
                color: Theme.well
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    spacing: 4
                    SymbolImage {
                        symbol: "magnifyingglass"
                        pointSize: 10
                        tint: Theme.textTertiary
                    }
                    TextField {
                        id: filter
                        objectName: "processFilter"
                        Layout.fillWidth: true
                        placeholderText: qsTr("Filter")
                        placeholderTextColor: Theme.textTertiary
                        color: Theme.textPrimary
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        padding: 0
                        background: null
                        text: processModel.search
                        onTextEdited: processModel.search = text
                    }
                }
            }
            ToggleSwitch {
                id: systemSwitch
                objectName: "systemSwitch"
                compact: true
                checked: processModel.showingSystem
                onToggled: processModel.showingSystem = checked
                text: qsTr("System")
                HoverHandler {
                    id: switchHover
                }
                ToolTip.visible: switchHover.hovered
                ToolTip.delay: 700
                ToolTip.text: checked ? qsTr("Hide processes owned by the system")
                                      : qsTr("Show processes owned by the system (root and service accounts)")
            }
        }

        RowLayout {
            objectName: "hangBanner"
            Layout.fillWidth: true
            visible: processModel.bannerText.length > 0
            spacing: 10
            SymbolImage {
                symbol: "exclamationmark.triangle.fill"
                pointSize: 13
                tint: Theme.warning
            }
            VText {
                Layout.fillWidth: true
                text: processModel.bannerText
                pointSize: 12
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            PillButtonStyle {
                objectName: "bannerForceQuit"
                visible: processModel.bannerPid !== 0
                kind: "destructive"
                compact: true
                text: qsTr("Force Quit")
                onClicked: processModel.askForceQuit(processModel.bannerPid)
            }
        }

        VText {
            objectName: "processPlaceholder"
            visible: !processModel.loaded
            text: qsTr("Reading the process table…")
            pointSize: 12
            color: Theme.textTertiary
        }

        RowLayout {
            id: columns
            Layout.fillWidth: true
            visible: processModel.loaded
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            spacing: 10

            component ColumnLabel: Item {
                id: label
                required property string field
                required property string title
                property int alignment: Text.AlignRight
                property bool current: false
                signal chosen()
                implicitHeight: caption.implicitHeight
                objectName: "sort_" + field
                RowLayout {
                    anchors.fill: parent
                    spacing: 3
                    Item {
                        Layout.fillWidth: label.alignment === Text.AlignRight
                    }
                    VText {
                        id: caption
                        text: label.title
                        pointSize: 10
                        font.weight: Font.DemiBold
                        color: label.current ? Theme.accent : Theme.textTertiary
                    }
                    SymbolImage {
                        visible: label.current
                        symbol: "chevron.down"
                        pointSize: 7
                        tint: Theme.accent
                    }
                    Item {
                        Layout.fillWidth: label.alignment !== Text.AlignRight
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: label.chosen()
                }
            }

            Item {
                Layout.preferredWidth: 18
            }
            ColumnLabel {
                Layout.fillWidth: true
                field: "name"
                current: processModel.sort === field
                onChosen: processModel.sort = field
                title: qsTr("Name")
                alignment: Text.AlignLeft
            }
            ColumnLabel {
                Layout.preferredWidth: 58
                field: "cpu"
                current: processModel.sort === field
                onChosen: processModel.sort = field
                title: qsTr("CPU")
            }
            ColumnLabel {
                Layout.preferredWidth: 78
                field: "memory"
                current: processModel.sort === field
                onChosen: processModel.sort = field
                title: qsTr("Memory")
            }
            Item {
                Layout.preferredWidth: 4 * 24 + 3 * 4
            }
        }

        ListView {
            id: list
            objectName: "processList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: processModel.loaded
            clip: true
            model: processModel.rows
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: Item {
                id: cell
                required property int pid
                required property string name
                required property string detail
                required property string cpuText
                required property bool cpuHigh
                required property string memoryText
                required property bool hasMemory
                required property bool showsAppIcon
                required property string iconPath
                required property bool notResponding
                required property int nice
                width: ListView.view.width
                implicitHeight: processRow.implicitHeight + 1
                ProcessRow {
                    id: processRow
                    width: parent.width
                    pid: cell.pid
                    name: cell.name
                    detail: cell.detail
                    cpuText: cell.cpuText
                    cpuHigh: cell.cpuHigh
                    memoryText: cell.memoryText
                    hasMemory: cell.hasMemory
                    showsAppIcon: cell.showsAppIcon
                    iconPath: cell.iconPath
                    notResponding: cell.notResponding
                    nice: cell.nice
                    onQuit: () => processModel.endProcess(cell.pid, false)
                    onForceQuit: () => processModel.askForceQuit(cell.pid)
                    onPriority: band => processModel.changePriority(cell.pid, band)
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: Theme.cardBorder
                    opacity: 0.5
                }
            }
        }
    }

    Connections {
        target: processModel
        function onConfirmKillChanged() {
            if (processModel.confirmingKill)
                confirm.open()
            else
                confirm.close()
        }
    }
    Popup {
        id: confirm
        objectName: "forceQuitDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: processModel.cancelForceQuit()
        padding: 20
        width: 360
        T.Overlay.modal: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.45)
        }
        background: Rectangle {
            radius: 12
            color: Theme.card
            border.width: 1
            border.color: Theme.cardBorder
        }
        contentItem: ColumnLayout {
            spacing: 12
            VText {
                objectName: "forceQuitTitle"
                Layout.fillWidth: true
                text: processModel.confirmKillTitle
                pointSize: 14
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            VText {
                Layout.fillWidth: true
                text: qsTr("Force quitting ends the process immediately. Anything it hasn’t saved is lost.")
                pointSize: 12
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                PillButtonStyle {
                    objectName: "forceQuitCancel"
                    kind: "quiet"
                    compact: true
                    text: qsTr("Cancel")
                    onClicked: processModel.cancelForceQuit()
                }
                PillButtonStyle {
                    objectName: "forceQuitConfirm"
                    kind: "destructive"
                    compact: true
                    text: qsTr("Force Quit")
                    onClicked: processModel.confirmForceQuit()
                }
            }
        }
    }
}
