pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.App
import Velmora.DriveTools

// Writing an image file onto an external drive, or cloning one drive onto another.
Item {
    id: root
    required property AppState appState
    property bool showConfirm: false

    ImagingModel {
        id: imaging
        objectName: "imagingModel"
        appState: root.appState
    }
    Component.onCompleted: imaging.refresh()

    readonly property bool helperReady: imaging.helperState === 2
    readonly property bool working: imaging.phase.kind === "working"
    readonly property bool cloneMode: imaging.mode === "clone"
    readonly property bool contentsCopy: imaging.strategyKind === "contents"

    FileDialog {
        id: imageDialog
        title: qsTr("Choose a disk image to write")
        acceptLabel: qsTr("Select")
        fileMode: FileDialog.OpenFile
        nameFilters: [qsTr("Disk images (*.iso *.img *.dmg *.raw *.bin *.hddimg)"), qsTr("All files (*)")]
        onAccepted: imaging.chooseImageFile(selectedFile)
    }

    // A step of the three-step card: a tile with its symbol, and what the step shows under it.
    component StepPanel: ColumnLayout {
        id: panel
        property string icon
        property bool accent: false
        property bool panelEnabled: true
        property real panelWidth: 100
        default property alias content: slot.data
        Layout.preferredWidth: panelWidth
        Layout.minimumWidth: panelWidth
        Layout.maximumWidth: panelWidth
        Layout.alignment: Qt.AlignTop
        spacing: 14
        opacity: panelEnabled ? 1.0 : 0.55
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 74
            implicitHeight: 74
            radius: 16
            color: panel.accent ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.16) : Theme.well
            SymbolImage {
                anchors.centerIn: parent
                symbol: panel.icon
                pointSize: 30
                glyphScale: 1.0
                tint: panel.accent ? Theme.accent : Theme.textTertiary
            }
        }
        ColumnLayout {
            id: slot
            Layout.fillWidth: true
            spacing: 8
        }
    }

    component DriveOption: T.Button {
        id: option
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        property var drive
        property bool selected: false
        property bool disabledOption: false
        Layout.fillWidth: true
        enabled: !disabledOption
        opacity: disabledOption ? 0.4 : 1.0
        padding: 0
        background: Rectangle {
            radius: 9
            color: option.selected ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12) : Theme.well
        }
        // Anchored, not laid out: the text column takes the whole row after the mark.
        contentItem: Item {
            readonly property real markSide: 13
            implicitWidth: 10 + markSide + 8 + children[1].implicitWidth + 10
            implicitHeight: children[1].implicitHeight + 14
            SymbolImage {
                anchors.left: parent.left
                anchors.leftMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: parent.markSide
                height: parent.markSide
                symbol: option.selected ? "largecircle.fill.circle" : "circle"
                tint: option.selected ? Theme.accent : Theme.textTertiary
                pointSize: 13
                glyphScale: 1.0
            }
            ColumnLayout {
                anchors.left: parent.left
                anchors.leftMargin: 10 + parent.markSide + 8
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 1
                RowLayout {
                    spacing: 5
                    Layout.fillWidth: true
                    VText {
                        Layout.fillWidth: true
                        text: option.drive.name
                        pointSize: 12
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                    }
                    Rectangle {
                        visible: option.drive.isInternal
                        implicitWidth: children[0].implicitWidth + 10
                        implicitHeight: children[0].implicitHeight + 2
                        radius: 4
                        color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.16)
                        VText {
                            anchors.centerIn: parent
                            text: qsTr("startup")
                            pointSize: 9
                            font.weight: Font.DemiBold
                            color: Theme.warning
                        }
                    }
                }
                VText {
                    text: option.drive.sizeText + " · " + option.drive.busProtocol
                    pointSize: 10.5
                    color: Theme.textSecondary
                }
            }
        }
    }

    // An option: its title and help on the left, the switch on the right.
    component OptionToggle: RowLayout {
        id: toggle
        property string title
        property string help
        property bool checked
        signal toggled(bool on)
        Layout.fillWidth: true
        spacing: 14
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            VText { text: toggle.title; font.weight: Font.Medium }
            VText {
                Layout.fillWidth: true
                text: toggle.help
                pointSize: 12
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
        }
        ToggleSwitch {
            objectName: "switch"
            checked: toggle.checked
            onToggled: toggle.toggled(checked)
        }
    }

    component NoticeBanner: RowLayout {
        id: banner
        property string icon
        property color tint: Theme.accent
        property string title
        property var lines: []
        property var steps: []
        property string footnote
        Layout.fillWidth: true
        spacing: 10
        SymbolImage {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 18
            symbol: banner.icon
            tint: banner.tint
            pointSize: 14
            glyphScale: 1.2
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            VText { text: banner.title; pointSize: 13.5; font.weight: Font.DemiBold; Layout.fillWidth: true; wrapMode: Text.Wrap }
            Repeater {
                model: banner.lines
                VText {
                    required property string modelData
                    Layout.fillWidth: true
                    text: modelData
                    pointSize: 12
                    color: Theme.textSecondary
                    wrapMode: Text.Wrap
                }
            }
            Repeater {
                model: banner.steps
                RowLayout {
                    id: stepRow
                    required property string modelData
                    required property int index
                    Layout.leftMargin: 2
                    Layout.fillWidth: true
                    spacing: 7
                    VText { text: (stepRow.index + 1) + "."; pointSize: 12; font.weight: Font.DemiBold }
                    VText { Layout.fillWidth: true; text: stepRow.modelData; pointSize: 12; wrapMode: Text.Wrap }
                }
            }
            VText {
                visible: banner.footnote.length > 0
                Layout.fillWidth: true
                text: banner.footnote
                pointSize: 11.5
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
        }
    }

    Rectangle { anchors.fill: parent; color: Theme.background }

    Flickable {
        id: page
        objectName: "imagingPage"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 56
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: column
            width: Math.min(page.width - 56, 900)
            x: (page.width - width) / 2
            y: 28
            spacing: 24

            SectionHeader {
                Layout.fillWidth: true
                Layout.rightMargin: 44
                title: qsTr("Disk Imaging")
                subtitle: qsTr("Write a disk image to a drive, or clone one drive onto another.")
                details: qsTr("Only external drives can be written — your startup disk is never a destination.")
            }

            Rectangle {
                objectName: "helperCard"
                visible: !root.helperReady
                Layout.fillWidth: true
                implicitHeight: helperRow.implicitHeight + 28
                radius: 12
                color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.1)
                border.width: 1
                border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.25)
                RowLayout {
                    id: helperRow
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 12
                    SymbolImage { symbol: "lock.shield"; tint: Theme.accent; pointSize: 16 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        VText { text: qsTr("Disk imaging needs the Velmora helper"); font.weight: Font.DemiBold }
                        VText {
                            Layout.fillWidth: true
                            text: qsTr("Writing directly to a drive requires elevated access. Enable the one-time helper to continue.")
                            color: Theme.textSecondary
                            wrapMode: Text.Wrap
                        }
                    }
                    PillButtonStyle {
                        objectName: "helperButton"
                        text: imaging.helperState === 1 ? qsTr("Open Settings") : qsTr("Enable")
                        compact: true
                        onClicked: imaging.enableHelper()
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Repeater {
                    model: [
                        { mode: "restore", symbol: "doc.badge.arrow.up", title: qsTr("Restore image"), subtitle: qsTr("Write an image file to a drive") },
                        { mode: "clone", symbol: "externaldrive.badge.checkmark", title: qsTr("Clone drive"), subtitle: qsTr("Copy one drive onto another") }
                    ]
                    T.Button {
                        id: modeButton
                        implicitWidth: implicitContentWidth + leftPadding + rightPadding
                        implicitHeight: implicitContentHeight + topPadding + bottomPadding
                        required property var modelData
                        readonly property bool current: imaging.mode === modelData.mode
                        objectName: "mode_" + modelData.mode
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        enabled: !root.working
                        padding: 0
                        onClicked: imaging.selectMode(modelData.mode)
                        background: Rectangle { radius: 11; color: modeButton.current ? Theme.accent : Theme.well }
                        contentItem: RowLayout {
                            spacing: 9
                            SymbolImage {
                                Layout.leftMargin: 16
                                Layout.preferredWidth: side
                                Layout.preferredHeight: side
                                symbol: modeButton.modelData.symbol
                                tint: modeButton.current ? "white" : Theme.textSecondary
                                pointSize: 15
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.topMargin: 10
                                Layout.bottomMargin: 10
                                spacing: 1
                                VText {
                                    text: modeButton.modelData.title
                                    font.weight: Font.DemiBold
                                    color: modeButton.current ? "white" : Theme.textSecondary
                                }
                                VText {
                                    text: modeButton.modelData.subtitle
                                    pointSize: 11.5
                                    color: modeButton.current ? Qt.rgba(1, 1, 1, 0.85) : Theme.textTertiary
                                }
                            }
                        }
                    }
                }
            }

            CardBackground {
                objectName: "stepsCard"
                Layout.fillWidth: true
                padding: 26
                enabled: root.helperReady
                opacity: root.helperReady ? 1.0 : 0.5
                RowLayout {
                    id: stepsRow
                    readonly property real stepWidth: (width - 56) / 3
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 0

                    StepPanel {
                        panelWidth: stepsRow.stepWidth
                        objectName: "sourceStep"
                        icon: root.cloneMode ? "internaldrive" : "doc"
                        accent: root.cloneMode ? imaging.sourcePresent
                                               : imaging.imagePath.length > 0
                        panelEnabled: !root.working
                        ColumnLayout {
                            visible: !root.cloneMode && imaging.imagePath.length === 0
                            Layout.fillWidth: true
                            spacing: 10
                            VText { Layout.alignment: Qt.AlignHCenter; text: qsTr("Flash from file"); font.weight: Font.DemiBold }
                            PillButtonStyle {
                                objectName: "selectImageButton"
                                Layout.alignment: Qt.AlignHCenter
                                text: qsTr("Select image")
                                compact: true
                                onClicked: imageDialog.open()
                            }
                        }
                        ColumnLayout {
                            visible: !root.cloneMode && imaging.imagePath.length > 0
                            Layout.fillWidth: true
                            spacing: 6
                            VText {
                                objectName: "imageName"
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                text: imaging.imageName
                                font.weight: Font.DemiBold
                                wrapMode: Text.WrapAnywhere
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                            VText { Layout.alignment: Qt.AlignHCenter; text: imaging.imageSizeText; color: Theme.textSecondary }
                            PillButtonStyle {
                                Layout.alignment: Qt.AlignHCenter
                                Layout.topMargin: 2
                                text: qsTr("Change")
                                kind: "quiet"
                                compact: true
                                onClicked: imageDialog.open()
                            }
                        }
                        ColumnLayout {
                            visible: root.cloneMode
                            Layout.fillWidth: true
                            spacing: 8
                            VText { Layout.alignment: Qt.AlignHCenter; text: qsTr("Source drive"); font.weight: Font.DemiBold }
                            VText {
                                visible: imaging.sources.length === 0
                                Layout.alignment: Qt.AlignHCenter
                                text: qsTr("No drives found")
                                color: Theme.textTertiary
                            }
                            Repeater {
                                model: imaging.sources
                                DriveOption {
                                    required property var modelData
                                    objectName: "source_" + modelData.id
                                    drive: modelData
                                    selected: modelData.id === imaging.selectedSource
                                    disabledOption: modelData.id === imaging.selectedTarget
                                    onClicked: imaging.selectedSource = modelData.id
                                }
                            }
                            PillButtonStyle {
                                Layout.alignment: Qt.AlignHCenter
                                Layout.topMargin: 2
                                text: qsTr("Refresh")
                                kind: "quiet"
                                compact: true
                                onClicked: imaging.refresh()
                            }
                        }
                    }

                    SymbolImage {
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: 46
                        Layout.preferredWidth: 28
                        symbol: "chevron.right"
                        tint: Theme.textTertiary
                    }

                    StepPanel {
                        panelWidth: stepsRow.stepWidth
                        objectName: "targetStep"
                        icon: "sdcard"
                        accent: imaging.targetPresent
                        panelEnabled: imaging.sourceChosen && !root.working
                        VText { Layout.alignment: Qt.AlignHCenter; text: qsTr("Select target"); font.weight: Font.DemiBold }
                        VText {
                            objectName: "noTargets"
                            visible: imaging.targets.length === 0
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("No external drives")
                            color: Theme.textTertiary
                        }
                        Repeater {
                            model: imaging.targets
                            DriveOption {
                                required property var modelData
                                objectName: "target_" + modelData.id
                                drive: modelData
                                selected: modelData.id === imaging.selectedTarget
                                disabledOption: modelData.id === imaging.selectedSource
                                onClicked: imaging.selectedTarget = modelData.id
                            }
                        }
                        PillButtonStyle {
                            Layout.alignment: Qt.AlignHCenter
                            Layout.topMargin: 2
                            text: qsTr("Refresh")
                            kind: "quiet"
                            compact: true
                            onClicked: imaging.refresh()
                        }
                    }

                    SymbolImage {
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: 46
                        Layout.preferredWidth: 28
                        symbol: "chevron.right"
                        tint: Theme.textTertiary
                    }

                    StepPanel {
                        panelWidth: stepsRow.stepWidth
                        objectName: "startStep"
                        icon: "bolt.fill"
                        accent: imaging.canStart
                        panelEnabled: imaging.canStart
                        VText {
                            objectName: "stageLabel"
                            Layout.alignment: Qt.AlignHCenter
                            text: root.working ? imaging.phase.label : qsTr("Ready")
                            font.weight: Font.DemiBold
                            color: root.working || imaging.canStart ? Theme.textPrimary : Theme.textTertiary
                        }
                        VText {
                            objectName: "percentText"
                            visible: root.working
                            Layout.alignment: Qt.AlignHCenter
                            text: imaging.phase.percentText ?? ""
                            color: Theme.textSecondary
                        }
                        PillButtonStyle {
                            objectName: "startButton"
                            visible: !root.working
                            Layout.alignment: Qt.AlignHCenter
                            text: root.cloneMode ? qsTr("Clone!") : qsTr("Flash!")
                            compact: true
                            enabled: imaging.canStart
                            onClicked: root.showConfirm = true
                        }
                        PillButtonStyle {
                            objectName: "cancelButton"
                            visible: root.working
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("Cancel")
                            kind: "destructive"
                            compact: true
                            onClicked: imaging.cancel()
                        }
                    }
                }
            }

            CardBackground {
                objectName: "optionsCard"
                Layout.fillWidth: true
                padding: 18
                enabled: !root.working
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 14
                    OptionToggle {
                        objectName: "trimToggle"
                        title: qsTr("Trim unallocated space on raw images")
                        help: root.contentsCopy
                              ? qsTr("Doesn’t apply to a contents copy — nothing is written block by block, so there are no empty blocks to skip.")
                              : qsTr("Skips all-zero (empty) blocks — the unallocated space in ext-type partitions — for a much faster write. Recommended for raw .img files and clones.")
                        checked: imaging.trim
                        enabled: !root.contentsCopy
                        opacity: root.contentsCopy ? 0.5 : 1.0
                        onToggled: on => imaging.trim = on
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.cardBorder }
                    OptionToggle {
                        objectName: "verifyToggle"
                        title: qsTr("Verify afterwards")
                        help: root.contentsCopy
                              ? qsTr("Checksums each volume as it’s copied and confirms it landed intact. This isn’t the byte-for-byte readback a raw clone does — a contents copy is never byte-identical to the source — but it catches a bad write.")
                              : qsTr("Reads the destination back and compares it to the source to confirm a good write. Adds time but catches bad media.")
                        checked: imaging.verify
                        onToggled: on => imaging.verify = on
                    }
                }
            }

            NoticeBanner {
                objectName: "contentsNotice"
                visible: root.cloneMode && !root.working && root.contentsCopy
                icon: "arrow.trianglehead.branch"
                tint: Theme.warning
                title: qsTr("The destination is smaller — Velmora will copy the contents instead")
                lines: imaging.contentsNoticeLines
            }
            NoticeBanner {
                objectName: "blockedNotice"
                visible: root.cloneMode && !root.working && imaging.strategyKind === "blocked"
                icon: "exclamationmark.triangle.fill"
                tint: Theme.danger
                title: qsTr("The destination is too small")
                lines: [imaging.strategyReason]
            }
            NoticeBanner {
                objectName: "systemNotice"
                visible: root.cloneMode && !root.working && imaging.sourceHoldsSystem
                icon: "power"
                tint: Theme.accent
                title: qsTr("A copy of a startup disk doesn’t start up on its own")
                lines: [qsTr("On Apple silicon, a Mac only starts from a system its owner has authorized, and that authorization is signed by this Mac’s Secure Enclave and stored on its internal drive — not on the copy. Nothing Velmora writes to the destination can carry it across, and no cloning app can write it for you.")]
                steps: [qsTr("Shut the Mac down completely."), qsTr("Hold the power button until “Loading startup options” appears."),
                        qsTr("Select the copy, then click Continue."), qsTr("Enter the password of a user who owns that system when macOS asks.")]
                footnote: qsTr("Starting from an external disk still depends on this Mac’s internal drive: the startup process begins there and checks the copy before handing over. If the internal drive fails, the Mac can’t start from the copy either.")
            }

            CardBackground {
                objectName: "progressCard"
                visible: root.working
                Layout.fillWidth: true
                padding: 18
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 10
                    RowLayout {
                        Layout.fillWidth: true
                        VText { objectName: "progressTitle"; text: imaging.phase.title ?? ""; font.weight: Font.DemiBold }
                        Item { Layout.fillWidth: true }
                        VText { objectName: "progressDetail"; text: imaging.phase.detail ?? ""; color: Theme.textSecondary }
                    }
                    UsageBar {
                        Layout.fillWidth: true
                        fraction: Math.min(1, imaging.phase.fraction ?? 0)
                        color: imaging.phase.verifying ? Theme.good : Theme.accent
                    }
                }
            }

            CardBackground {
                objectName: "outcomeCard"
                visible: imaging.phase.kind === "succeeded" || imaging.phase.kind === "failed"
                Layout.fillWidth: true
                padding: 18
                RowLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 10
                    SymbolImage {
                        symbol: imaging.phase.kind === "succeeded" ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                        tint: imaging.phase.kind === "succeeded" ? Theme.good : Theme.danger
                    }
                    VText {
                        objectName: "outcomeText"
                        Layout.fillWidth: true
                        text: imaging.phase.message ?? ""
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }

    Popup {
        id: confirm
        objectName: "eraseConfirm"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        dim: true
        visible: root.showConfirm
        closePolicy: Popup.CloseOnEscape
        padding: 24
        width: 440
        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }
        background: Rectangle {
            color: Theme.background
            radius: 12
            border.width: 1
            border.color: Theme.cardBorder
        }
        onClosed: root.showConfirm = false

        ColumnLayout {
            width: parent.width
            spacing: 10
            VText {
                objectName: "eraseTitle"
                Layout.fillWidth: true
                text: imaging.eraseTitle
                pointSize: 15
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            VText {
                objectName: "eraseMessage"
                Layout.fillWidth: true
                text: imaging.eraseMessage
                pointSize: 12.5
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 10
                spacing: 10
                Item { Layout.fillWidth: true }
                PillButtonStyle {
                    objectName: "eraseCancelButton"
                    text: qsTr("Cancel")
                    kind: "quiet"
                    compact: true
                    onClicked: confirm.close()
                }
                PillButtonStyle {
                    objectName: "eraseButton"
                    text: root.cloneMode ? qsTr("Erase & Clone") : qsTr("Erase & Flash")
                    kind: "destructive"
                    compact: true
                    onClicked: {
                        confirm.close()
                        imaging.startRun()
                    }
                }
            }
        }
    }
}
