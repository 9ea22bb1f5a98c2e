pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.DrivesScreens

// The sheet that adds a sync rule or changes one. It edits the model's working copy; nothing
// leaves it before Save.
Popup {
    id: root
    required property FileSyncModel screen
    readonly property SyncRuleEditor editor: root.screen.editor

    // Shows the sheet for the rule `id`, or for a new rule when `id` is empty.
    function present(id: string) {
        if (id.length > 0)
            root.screen.beginEdit(id)
        else
            root.screen.beginAdd()
        root.open()
    }
    function save() {
        if (!root.editor.canSave) return
        root.editor.save()
        root.close()
    }
    function localFolderPicked(url: url) {
        root.editor.chooseLocalFolder(url)
    }
    function driveFolderPicked(url: url) {
        root.editor.chooseDriveFolder(url)
    }

    objectName: "syncEditor"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    width: 520
    height: Math.min(parent ? parent.height - 40 : 720, Math.max(560, implicitHeight))
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }
    background: Rectangle {
        color: Theme.background
        radius: 12
        border.width: 1
        border.color: Theme.cardBorder
    }

    FolderDialog {
        id: localDialog
        title: qsTr("Choose")
        acceptLabel: qsTr("Choose")
        currentFolder: root.editor.localPath.length > 0 ? "file://" + encodeURI(root.editor.localPath) : ""
        onAccepted: root.localFolderPicked(localDialog.selectedFolder)
    }
    FolderDialog {
        id: driveDialog
        title: qsTr("Choose a folder on this drive to sync with.")
        acceptLabel: qsTr("Choose")
        currentFolder: root.editor.mountPoint.length === 0 ? ""
            : "file://" + encodeURI(root.editor.mountPoint + (root.editor.remoteSubpath.length > 0 ? "/" + root.editor.remoteSubpath : ""))
        onAccepted: root.driveFolderPicked(driveDialog.selectedFolder)
    }

    component Caption: VText {
        pointSize: 11
        font.weight: Font.DemiBold
        font.capitalization: Font.AllUppercase
        font.letterSpacing: 0.3
        color: Theme.textSecondary
    }
    component ChooserRow: RowLayout {
        id: chooser
        property string path
        property string placeholder
        property bool canChoose: true
        signal choose()
        Layout.fillWidth: true
        spacing: 8
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: pathText.implicitHeight + 18
            radius: 9
            color: Theme.well
            VText {
                id: pathText
                objectName: "chooserPath"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: 11
                anchors.rightMargin: 11
                anchors.verticalCenter: parent.verticalCenter
                text: chooser.path.length > 0 ? chooser.path : chooser.placeholder
                font.family: "monospace"
                pointSize: 12.5
                color: chooser.path.length > 0 ? Theme.textPrimary : Theme.textTertiary
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
        }
        PillButtonStyle {
            objectName: "chooseButton"
            text: qsTr("Choose…")
            kind: "quiet"
            compact: true
            enabled: chooser.canChoose
            onClicked: chooser.choose()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        VText {
            objectName: "syncEditorTitle"
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.topMargin: 20
            Layout.bottomMargin: 14
            text: root.editor.isNew ? qsTr("Add Sync") : qsTr("Edit Sync")
            pointSize: 16
            font.weight: Font.Bold
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.cardBorder }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: form.implicitHeight + 44
            clip: true
            contentHeight: form.implicitHeight + 44
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: form
                x: 22
                y: 22
                width: scroller.width - 44
                spacing: 18

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Caption { text: qsTr("Name") }
                    TextField {
                        objectName: "syncNameField"
                        Layout.fillWidth: true
                        text: root.editor.name
                        placeholderText: qsTr("Documents backup")
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        color: Theme.textPrimary
                        placeholderTextColor: Theme.textTertiary
                        leftPadding: 11
                        rightPadding: 11
                        topPadding: 9
                        bottomPadding: 9
                        inputMethodHints: Qt.ImhNoPredictiveText
                        selectByMouse: true
                        background: Rectangle { radius: 9; color: Theme.well }
                        onTextEdited: root.editor.name = text
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Caption { text: qsTr("Local folder") }
                    ChooserRow {
                        objectName: "localChooser"
                        path: root.editor.displayedLocalPath
                        placeholder: qsTr("Nothing chosen")
                        onChoose: localDialog.open()
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Caption { text: qsTr("Drive") }
                    MenuPicker {
                        id: drivePicker
                        objectName: "drivePicker"
                        Layout.fillWidth: true
                        implicitHeight: 34
                        font.pixelSize: 13
                        model: root.editor.targets
                        textRole: "label"
                        currentIndex: root.editor.targetIndex
                        onActivated: index => root.editor.selectTarget(index)
                        delegate: T.ItemDelegate {
                            id: driveItem
                            required property var modelData
                            required property int index
                            width: ListView.view ? ListView.view.width : drivePicker.width
                            implicitHeight: implicitContentHeight + topPadding + bottomPadding
                            padding: 6
                            leftPadding: 10
                            highlighted: drivePicker.highlightedIndex === driveItem.index
                            background: Rectangle {
                                radius: 5
                                color: driveItem.highlighted ? Theme.accent : "transparent"
                            }
                            contentItem: ColumnLayout {
                                spacing: 2
                                VText {
                                    // A section's title above its first drive.
                                    visible: driveItem.modelData.section.length > 0
                                             && (driveItem.index === 0
                                                 || root.editor.targets[driveItem.index - 1].section !== driveItem.modelData.section)
                                    text: driveItem.modelData.section
                                    pointSize: 10.5
                                    font.weight: Font.DemiBold
                                    color: Theme.textTertiary
                                }
                                VText {
                                    text: driveItem.modelData.label
                                    pointSize: 13
                                    color: driveItem.highlighted ? "white" : Theme.textPrimary
                                }
                            }
                        }
                    }
                    VText {
                        objectName: "nameMatchWarning"
                        visible: text.length > 0
                        Layout.fillWidth: true
                        text: root.editor.nameMatchWarning
                        pointSize: 10.5
                        color: Theme.textTertiary
                        wrapMode: Text.Wrap
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 5
                    Caption { text: qsTr("Folder on the drive") }
                    ChooserRow {
                        objectName: "driveChooser"
                        path: root.editor.remoteSubpath
                        placeholder: qsTr("Top level of the drive")
                        canChoose: root.editor.mountPoint.length > 0
                        onChoose: driveDialog.open()
                    }
                    Button {
                        objectName: "useTopLevelButton"
                        visible: root.editor.remoteSubpath.length > 0
                        flat: true
                        padding: 0
                        background: null
                        contentItem: VText {
                            text: qsTr("Use the top level instead")
                            pointSize: 11
                            font.weight: Font.Medium
                            color: Theme.accent
                        }
                        onClicked: root.editor.useTopLevel()
                    }
                    VText {
                        objectName: "driveNote"
                        visible: text.length > 0
                        Layout.fillWidth: true
                        text: root.editor.driveNote
                        pointSize: 10.5
                        color: root.editor.driveNoteIsError ? Theme.danger : Theme.textTertiary
                        wrapMode: Text.Wrap
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Caption { text: qsTr("Direction") }
                    TabBar {
                        id: directionBar
                        objectName: "directionControl"
                        Layout.fillWidth: true
                        currentIndex: root.editor.direction
                        onCurrentIndexChanged: root.editor.direction = directionBar.currentIndex
                        background: Rectangle { radius: 8; color: Theme.well }
                        Repeater {
                            model: [qsTr("Local → Remote"), qsTr("Local ⇄ Remote"), qsTr("Local ← Remote")]
                            TabButton {
                                id: segment
                                required property string modelData
                                required property int index
                                text: segment.modelData
                                font.pixelSize: 12
                                background: Rectangle {
                                    radius: 7
                                    color: segment.checked ? Theme.accent : "transparent"
                                }
                                contentItem: VText {
                                    text: segment.text
                                    pointSize: 12
                                    horizontalAlignment: Text.AlignHCenter
                                    color: segment.checked ? "white" : Theme.textSecondary
                                }
                            }
                        }
                    }
                    VText {
                        objectName: "directionNote"
                        Layout.fillWidth: true
                        text: [
                            qsTr("Changes travel to the server. Nothing is ever deleted there — a file the local folder no longer has, or an older copy about to be replaced, is renamed with .velmora-old and left in place."),
                            qsTr("Changes travel both ways. If the same file changed on both sides, this computer's copy keeps the name and the server's copy is renamed with .velmora-old and kept next to it, so nothing is lost and you can merge them yourself."),
                            qsTr("Changes travel to this computer. Nothing is ever deleted here — a file the server no longer has, or an older copy about to be replaced, is renamed with .velmora-old and left in place.")
                        ][root.editor.direction]
                        pointSize: 11
                        color: Theme.warning
                        wrapMode: Text.Wrap
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Caption { text: qsTr("Skip") }
                    RowLayout {
                        spacing: 10
                        ToggleSwitch {
                            id: hiddenSwitch
                            objectName: "hiddenSwitch"
                            checked: root.editor.excludeHidden
                            Accessible.name: qsTr("Hidden files and folders")
                            onToggled: root.editor.excludeHidden = hiddenSwitch.checked
                        }
                        VText { text: qsTr("Hidden files and folders"); pointSize: 13; font.weight: Font.Medium }
                    }
                    VText {
                        Layout.fillWidth: true
                        text: qsTr("One per line. A bare name like node_modules skips it anywhere in the folder; patterns like *.tmp or build/** work too.")
                        pointSize: 11
                        color: Theme.textSecondary
                        wrapMode: Text.Wrap
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 70
                        radius: 9
                        color: Theme.well
                        ScrollView {
                            anchors.fill: parent
                            anchors.leftMargin: 7
                            anchors.rightMargin: 7
                            anchors.topMargin: 5
                            anchors.bottomMargin: 5
                            TextArea {
                                id: excludeArea
                                objectName: "excludeEditor"
                                text: root.editor.excludeText
                                font.family: "monospace"
                                font.pixelSize: 13
                                color: Theme.textPrimary
                                background: null
                                padding: 0
                                onTextChanged: root.editor.excludeText = excludeArea.text
                            }
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.cardBorder }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            spacing: 10
            Item { Layout.fillWidth: true }
            PillButtonStyle {
                objectName: "cancelSyncButton"
                text: qsTr("Cancel")
                kind: "quiet"
                compact: true
                onClicked: root.close()
            }
            PillButtonStyle {
                objectName: "saveSyncButton"
                text: root.editor.isNew ? qsTr("Add Sync") : qsTr("Save")
                compact: true
                enabled: root.editor.canSave
                onClicked: root.save()
            }
        }
    }
}
