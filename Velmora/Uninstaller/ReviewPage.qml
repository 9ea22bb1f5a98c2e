import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.Scan
import Velmora.Uninstaller

// The plan of one application: what goes, what it frees, the startup items that get switched off,
// and the full item list on demand.
ColumnLayout {
    id: root
    required property UninstallerModel model
    signal uninstallRequested()

    readonly property ScanSession session: root.model.session

    spacing: 14
    Rectangle {
        objectName: "reviewCard"
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 560
        implicitHeight: card.implicitHeight + 44
        visible: root.model.hasSelection
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: Theme.cardBorder
        ColumnLayout {
            id: card
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 10
            AppTile {
                Layout.alignment: Qt.AlignHCenter
                name: root.model.selectedName
                iconPath: root.model.selectedPath
                side: 56
            }
            VText {
                objectName: "reviewTitle"
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Remove %1?").arg(root.model.selectedName)
                pointSize: 18
                font.weight: Font.Bold
            }
            VText {
                objectName: "reviewSummary"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: root.model.summary
                pointSize: 12.5
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 6
                spacing: 12
                PillButtonStyle {
                    objectName: "uninstallButton"
                    text: qsTr("Uninstall  ·  %1").arg(ScanText.bytes(root.session.selectedBytes))
                    enabled: root.session.selectedCount > 0
                    onClicked: root.uninstallRequested()
                }
                PillButtonStyle {
                    objectName: "reviewCancel"
                    kind: "quiet"
                    text: qsTr("Cancel")
                    onClicked: root.model.cancelReview()
                }
            }
            MouseArea {
                objectName: "detailsToggle"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: toggleRow.implicitWidth
                implicitHeight: toggleRow.implicitHeight + 6
                cursorShape: Qt.PointingHandCursor
                onClicked: root.model.toggleDetails()
                RowLayout {
                    id: toggleRow
                    anchors.centerIn: parent
                    spacing: 5
                    VText {
                        objectName: "detailsToggleLabel"
                        text: root.model.showDetails ? qsTr("Hide the %1 items").arg(root.model.planItemCount)
                                                     : qsTr("Show what will be removed")
                        pointSize: 12
                        color: Theme.accent
                    }
                    SymbolImage {
                        symbol: "chevron.down"
                        pointSize: 10
                        tint: Theme.accent
                        rotation: root.model.showDetails ? 180 : 0
                        Behavior on rotation { SpringAnimation { spring: 4; damping: 0.85 } }
                    }
                }
            }
        }
    }
    Rectangle {
        objectName: "startupNotice"
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 560
        implicitHeight: notice.implicitHeight + 24
        visible: root.model.startupItemNames.length > 0
        radius: 10
        color: Theme.well
        RowLayout {
            id: notice
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
            SymbolImage {
                Layout.alignment: Qt.AlignTop
                symbol: "power"
                pointSize: 14
                tint: Theme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                VText {
                    objectName: "startupNoticeTitle"
                    text: qsTr("Also starts at login · %1").arg(root.model.startupItemNames.length)
                    pointSize: 12.5
                    font.weight: Font.DemiBold
                }
                VText {
                    objectName: "startupNoticeNames"
                    Layout.fillWidth: true
                    text: root.model.startupItemsText
                    pointSize: 11.5
                    color: Theme.textSecondary
                    wrapMode: Text.Wrap
                }
                VText {
                    Layout.fillWidth: true
                    text: qsTr("Velmora switches these off as it uninstalls. Without that they keep launching from the Trash at every login.")
                    pointSize: 11.5
                    color: Theme.textTertiary
                    wrapMode: Text.Wrap
                }
            }
        }
    }
    ResultsList {
        objectName: "reviewResults"
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: root.model.showDetails
        session: root.session
    }
    CleanBar {
        Layout.fillWidth: true
        visible: root.model.showDetails
        session: root.session
        cleanTitle: qsTr("Uninstall")
        onCleanRequested: root.uninstallRequested()
    }
    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: !root.model.showDetails
    }
}
