pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.SettingsScreens
import Velmora.App

// The About tab: the logo, name and version over a scrolling column of the about texts, the
// updates panel and the legal links.
ColumnLayout {
    id: root
    required property UpdateManager updater
    // The maker's site, in front of each legal page's path.
    readonly property string site: "https://orlent.us"

    spacing: 0

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.topMargin: 16
        Layout.bottomMargin: 16
        spacing: 14
        Image {
            Layout.preferredWidth: 52
            Layout.preferredHeight: 52
            source: "qrc:/Velmora/Shell/AppLogo.svg"
            sourceSize.width: 104
            sourceSize.height: 104
            smooth: true
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            VText {
                text: "Velmora"
                pointSize: 19
                font.weight: Font.Bold
            }
            VText {
                objectName: "aboutVersion"
                text: qsTr("Version ") + (root.updater.currentVersion === "—" ? "1.0" : root.updater.currentVersion)
                pointSize: 11.5
                color: Theme.textSecondary
            }
        }
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.cardBorder
    }
    ScrollView {
        id: scroll
        objectName: "aboutScroll"
        Layout.fillWidth: true
        Layout.fillHeight: true
        contentWidth: availableWidth
        clip: true

        Column {
            width: scroll.availableWidth
            spacing: 18
            topPadding: 18
            bottomPadding: 18

            Repeater {
                model: [
                    { title: qsTr("What Velmora is"), body: [
                        qsTr("Velmora finds what is quietly filling your Mac — the leftovers of apps you deleted, duplicate copies of your own files, caches that outlived their purpose — and removes it only after showing you exactly what it found."),
                        qsTr("It also carries the disk tools that usually mean four separate downloads: imaging and cloning drives, mounting network shares, scheduled folder sync, and volume repair.") ] },
                    { title: qsTr("How Velmora treats your files"), body: [
                        qsTr("Everything Velmora removes is moved to the Trash. Nothing is deleted outright, so any removal can be undone until you empty it yourself."),
                        qsTr("Every scan ends on a review screen listing real paths and real sizes before anything moves, and the Activity log records every action taken — including anything that failed."),
                        qsTr("Some operations are destructive by their nature: emptying the Trash, writing a disk image to a drive, and cloning one drive onto another cannot be reversed. Keep a current backup before using them.") ] },
                    { title: qsTr("Privacy"), body: [
                        qsTr("Velmora contains no analytics, no telemetry and no crash reporting. What it finds on your Mac — your files, your installed apps, your browsing history — is never transmitted anywhere and never leaves the machine.") ] },
                    { title: qsTr("Acknowledgements"), body: [
                        qsTr("Velmora bundles rclone, used to serve SFTP mounts over a local loopback connection."),
                        SettingsText.thirdPartyNotices() ] }
                ]
                Column {
                    id: section
                    required property var modelData
                    x: 24
                    width: parent.width - 48
                    spacing: 5
                    VText {
                        text: section.modelData.title
                        pointSize: 13
                        font.weight: Font.DemiBold
                    }
                    VText {
                        objectName: "aboutBody"
                        width: parent.width
                        text: section.modelData.body.join("\n\n")
                        pointSize: 12
                        color: Theme.textSecondary
                        lineHeight: 1.2
                        wrapMode: Text.Wrap
                    }
                }
            }

            Column {
                x: 24
                width: parent.width - 48
                spacing: 8
                VText {
                    text: qsTr("Updates")
                    pointSize: 13
                    font.weight: Font.DemiBold
                }
                Item {
                    width: parent.width
                    height: Math.max(versionLines.implicitHeight, checkNow.implicitHeight)
                    Column {
                        id: versionLines
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        VText {
                            objectName: "installedVersion"
                            text: qsTr("This copy is version ") + root.updater.currentVersion
                            pointSize: 12
                            color: Theme.textSecondary
                        }
                        VText {
                            objectName: "lastCheck"
                            text: root.updater.lastCheckText()
                            pointSize: 11
                            color: Theme.textTertiary
                        }
                    }
                    PillButtonStyle {
                        id: checkNow
                        objectName: "checkNow"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        kind: "quiet"
                        compact: true
                        text: qsTr("Check Now")
                        enabled: root.updater.canCheck
                        onClicked: root.updater.checkForUpdates()
                    }
                }
                CheckToggle {
                    objectName: "automaticChecks"
                    text: qsTr("Check for updates automatically")
                    checked: root.updater.automaticallyChecks
                    onToggled: root.updater.automaticallyChecks = checked
                }
            }

            Column {
                x: 24
                width: parent.width - 48
                spacing: 9
                VText {
                    text: qsTr("Legal")
                    pointSize: 13
                    font.weight: Font.DemiBold
                }
                Repeater {
                    model: [
                        { label: qsTr("Terms of Service"), page: "/about/terms.html" },
                        { label: qsTr("Privacy Policy"), page: "/about/privacy.html" },
                        { label: qsTr("Refund Policy"), page: "/about/refunds.html" },
                        { label: qsTr("Support"), page: "/support/" }
                    ]
                    Item {
                        id: link
                        required property var modelData
                        objectName: "link"
                        implicitWidth: linkRow.implicitWidth
                        implicitHeight: linkRow.implicitHeight
                        Row {
                            id: linkRow
                            spacing: 5
                            VText {
                                text: link.modelData.label
                                pointSize: 12
                                color: Theme.accent
                            }
                            SymbolImage {
                                anchors.verticalCenter: parent.verticalCenter
                                symbol: "arrow.up.right"
                                pointSize: 9
                                tint: Theme.accent
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: Qt.openUrlExternally(root.site + link.modelData.page)
                        }
                    }
                }
            }
        }
    }
}
