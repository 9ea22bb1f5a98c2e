pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App
import Velmora.DuplicatesScreens

// The duplicates section: exact copies, similar photos and the duplicates vault under one title.
Item {
    id: root
    required property AppState appState

    readonly property DuplicatesController controller: ctl

    DuplicatesController {
        id: ctl
        objectName: "duplicatesController"
        appState: root.appState
    }

    function arrive() {
        if (root.appState.selection === "duplicates")
            ctl.arrived()
    }
    Component.onCompleted: arrive()
    Connections {
        target: root.appState
        function onSelectionChanged() { root.arrive() }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 14

        SectionHeader {
            Layout.fillWidth: true
            title: "Duplicates"
            subtitle: ctl.subtitle
            details: "Exact copies are found by reading the files, not by trusting their names, dates or checksums: Velmora narrows candidates by size and by a sample of each end, then compares the survivors byte for byte before anything is offered for removal.\n\nThe figures are what the disk will actually return. A copy that shares its storage with the one beside it, and a second name for one file, both report the file's whole size — both are shown as freeing nothing, because that is what deleting them does.\n\nFiles stored online but not downloaded are skipped rather than fetched. App bundles and similar packages are treated as single items and never opened up. Caches and the app's own data are not scanned."
        }

        Row {
            id: tabBar
            spacing: 8
            Repeater {
                model: [{ "key": "files", "title": "Exact copies" },
                        { "key": "photos", "title": "Similar photos" },
                        { "key": "vault", "title": "Duplicates Vault" }]
                delegate: Rectangle {
                    id: tabButton
                    required property var modelData
                    readonly property bool current: ctl.tab === tabButton.modelData.key
                    objectName: "tab-" + tabButton.modelData.key
                    radius: 8
                    color: tabButton.current ? Theme.raised : Theme.well
                    implicitWidth: tabRow.implicitWidth + 28
                    implicitHeight: tabRow.implicitHeight + 14
                    Row {
                        id: tabRow
                        anchors.centerIn: parent
                        spacing: 6
                        VText {
                            text: tabButton.modelData.title
                            pointSize: 12.5
                            font.weight: tabButton.current ? Font.DemiBold : Font.Medium
                            color: tabButton.current ? Theme.textPrimary : Theme.textSecondary
                        }
                        Rectangle {
                            visible: tabButton.modelData.key === "vault" && ctl.vaultCount > 0
                            anchors.verticalCenter: parent.verticalCenter
                            radius: height / 2
                            color: Qt.rgba(1, 1, 1, 0.14)
                            implicitWidth: countText.implicitWidth + 10
                            implicitHeight: countText.implicitHeight + 2
                            VText {
                                id: countText
                                objectName: "vaultTabCount"
                                anchors.centerIn: parent
                                text: String(ctl.vaultCount)
                                pointSize: 10
                                font.bold: true
                            }
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: ctl.tab = tabButton.modelData.key
                    }
                }
            }
        }

        Item {
            id: content
            objectName: "duplicatesContent"
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Exact copies, by the scan's phase.
            Item {
                anchors.fill: parent
                visible: ctl.tab === "files"
                ScanHero {
                    objectName: "filesHero"
                    anchors.fill: parent
                    visible: ctl.filesPhase === 0
                    symbol: "doc.on.doc"
                    title: "Find identical files"
                    subtitle: "Velmora reads every candidate and compares them byte for byte. Nothing is removed without one copy staying put."
                    buttonTitle: "Scan"
                    onStart: ctl.startScan()
                }
                DuplicateScanningView {
                    anchors.fill: parent
                    visible: ctl.filesPhase === 1
                    progress: ctl.filesProgress
                    telemetry: ctl.filesTelemetry
                    running: ctl.filesPhase === 1
                    onCancel: ctl.cancelScan()
                }
                Repeater {
                    // Made anew for every result, so the first set opens again.
                    model: (ctl.filesPhase === 2 && ctl.groupCount > 0) ? 1 : 0
                    delegate: ColumnLayout {
                        anchors.fill: parent
                        spacing: 12
                        NoticeStrip {
                            visible: ctl.notScanned.length > 0
                            text: ctl.notScanned
                            Layout.fillWidth: true
                        }
                        DuplicateGroupList {
                            controller: ctl
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            onPreview: (path) => quickLook.show(path)
                        }
                        VaultBar {
                            controller: ctl
                            Layout.fillWidth: true
                            onMove: vaultConfirm.open()
                        }
                    }
                }
                EmptyStateView {
                    anchors.fill: parent
                    visible: ctl.filesPhase === 2 && ctl.groupCount === 0
                    icon: "checkmark.seal"
                    title: "No duplicates"
                    message: "Every file in the folders scanned is one of a kind."
                }
                Column {
                    anchors.centerIn: parent
                    visible: ctl.filesPhase === 3
                    spacing: 14
                    BusyIndicator {
                        anchors.horizontalCenter: parent.horizontalCenter
                        running: ctl.filesPhase === 3
                    }
                    VText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Moving copies to the vault…"
                        color: Theme.textSecondary
                    }
                }
                VaultedView {
                    anchors.fill: parent
                    visible: ctl.filesPhase === 4
                    controller: ctl
                    onReview: ctl.tab = "vault"
                    onDone: ctl.resetScan()
                }
            }

            // Similar photos, by the photo scan's phase.
            Item {
                anchors.fill: parent
                visible: ctl.tab === "photos"
                ScanHero {
                    objectName: "photosHero"
                    anchors.fill: parent
                    visible: ctl.photosPhase === 0
                    symbol: "photo.on.rectangle.angled"
                    title: "Find the same photo saved twice"
                    subtitle: "Matches a HEIC against the JPEG of the same shot — pictures that share no bytes at all, so exact copying cannot find them. Nothing here is ever selected for you."
                    buttonTitle: "Scan Photos"
                    onStart: ctl.startPhotos()
                }
                DuplicateScanningView {
                    anchors.fill: parent
                    visible: ctl.photosPhase === 1
                    progress: ctl.photosProgress
                    telemetry: ctl.photosTelemetry
                    running: ctl.photosPhase === 1
                    onCancel: ctl.cancelPhotos()
                }
                Repeater {
                    model: (ctl.photosPhase === 2 && ctl.photoGroupCount > 0) ? 1 : 0
                    delegate: PhotoGroupList {
                        anchors.fill: parent
                        controller: ctl
                        onPreview: (path) => quickLook.show(path)
                        onConfirm: photoConfirm.open()
                    }
                }
                EmptyStateView {
                    anchors.fill: parent
                    visible: ctl.photosPhase === 2 && ctl.photoGroupCount === 0
                    icon: "checkmark.seal"
                    title: "Nothing matched"
                    message: "No two photos in the folders scanned are the same picture."
                }
            }

            Repeater {
                // Made anew each time the tab is chosen, so every batch starts closed.
                model: (ctl.tab === "vault") ? 1 : 0
                delegate: DuplicateVaultTab {
                    anchors.fill: parent
                    controller: ctl
                    onEmpty: emptySheet.open()
                    onPreview: (path) => quickLook.show(path)
                }
            }
        }
    }

    VaultConfirmSheet {
        id: vaultConfirm
        controller: ctl
        onConfirmed: ctl.moveTickedToVault()
    }
    PhotoConfirmSheet {
        id: photoConfirm
        controller: ctl
        onConfirmed: ctl.movePhotosToVault()
    }
    EmptyVaultSheet {
        id: emptySheet
        controller: ctl
        onConfirmed: ctl.emptyVault()
    }
    QuickLookWindow {
        id: quickLook
        controller: ctl
    }
}
