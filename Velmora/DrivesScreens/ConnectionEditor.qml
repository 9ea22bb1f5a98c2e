pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.DrivesScreens

// The sheet that adds a network drive or changes one. The typed password goes to the password
// store when saving and is cleared from the form whenever the sheet closes; a stored password is
// never loaded into it.
Popup {
    id: root
    required property NetworkDrivesModel drives
    property bool editing: false

    property string driveId
    property int proto: 0
    property string name
    property string host
    property string portText
    property string share
    property string username
    property string domain
    property bool useGuest: false
    property bool autoConnect: false
    property bool readOnly: false

    function draft(): var {
        return { "id": root.driveId, "name": root.name, "proto": root.proto, "host": root.host,
                 "portText": root.portText, "share": root.share, "username": root.username, "domain": root.domain,
                 "useGuest": root.useGuest, "autoConnect": root.autoConnect, "readOnly": root.readOnly }
    }
    readonly property bool valid: root.drives.isValid(root.draft())

    // Shows the sheet for the drive `id`, or for a new drive when `id` is empty.
    function present(id: string) {
        const d = root.drives.draftFor(id)
        root.editing = id.length > 0
        root.driveId = d.id
        root.proto = d.proto
        root.name = d.name
        root.host = d.host
        root.portText = d.portText
        root.share = d.share
        root.username = d.username
        root.domain = d.domain
        root.useGuest = d.useGuest
        root.autoConnect = d.autoConnect
        root.readOnly = d.readOnly
        passwordField.clear()
        root.open()
    }
    function save() {
        if (!root.valid) return
        root.drives.save(root.draft(), passwordField.text, root.editing)
        root.close()
    }

    onClosed: passwordField.clear()

    objectName: "connectionEditor"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    width: 520
    height: Math.min(parent ? parent.height - 40 : 680, Math.max(520, implicitHeight))
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }
    background: Rectangle {
        color: Theme.background
        radius: 12
        border.width: 1
        border.color: Theme.cardBorder
    }

    component Caption: VText {
        text: ""
        pointSize: 11
        font.weight: Font.DemiBold
        font.capitalization: Font.AllUppercase
        font.letterSpacing: 0.3
        color: Theme.textSecondary
    }
    component Field: TextField {
        font.family: Theme.fontFamily
        font.pixelSize: 13
        color: Theme.textPrimary
        placeholderTextColor: Theme.textTertiary
        leftPadding: 11
        rightPadding: 11
        topPadding: 9
        bottomPadding: 9
        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        selectByMouse: true
        background: Rectangle { radius: 9; color: Theme.well }
    }
    component OptionToggle: RowLayout {
        id: option
        property string title
        property string help
        property alias checked: toggle.checked
        spacing: 10
        ToggleSwitch {
            id: toggle
            Layout.alignment: Qt.AlignTop
            Accessible.name: option.title
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            VText { text: option.title; pointSize: 13; font.weight: Font.Medium }
            VText {
                Layout.fillWidth: true
                visible: option.help.length > 0
                text: option.help
                pointSize: 11
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        VText {
            objectName: "editorTitle"
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.topMargin: 20
            Layout.bottomMargin: 14
            text: root.editing ? qsTr("Edit Drive") : qsTr("Add Network Drive")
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
                    spacing: 6
                    Caption { text: qsTr("Protocol") }
                    Row {
                        spacing: 8
                        Repeater {
                            model: Protocols.shortNames.length
                            Rectangle {
                                id: chip
                                required property int index
                                readonly property bool chosen: root.proto === chip.index
                                objectName: "protocolChip"
                                property string label: Protocols.shortNames[chip.index]
                                width: chipText.implicitWidth + 24
                                height: chipText.implicitHeight + 14
                                radius: height / 2
                                color: chip.chosen ? Protocols.colors[chip.index] : Theme.well
                                VText {
                                    id: chipText
                                    anchors.centerIn: parent
                                    text: chip.label
                                    pointSize: 12
                                    font.weight: Font.DemiBold
                                    color: chip.chosen ? "white" : Theme.textSecondary
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    onClicked: root.proto = chip.index
                                }
                            }
                        }
                    }
                    VText {
                        text: Protocols.titles[root.proto]
                        pointSize: 11
                        color: Theme.textTertiary
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Caption { text: qsTr("Name") }
                    Field {
                        objectName: "nameField"
                        Layout.fillWidth: true
                        text: root.name
                        placeholderText: Protocols.shortNames[root.proto] + qsTr(" drive")
                        onTextEdited: root.name = text
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Caption { text: qsTr("Server address") }
                        Field {
                            objectName: "hostField"
                            Layout.fillWidth: true
                            text: root.host
                            placeholderText: "192.168.1.10 or nas.local"
                            onTextEdited: root.host = text
                        }
                    }
                    ColumnLayout {
                        Layout.preferredWidth: 96
                        spacing: 6
                        Caption { text: qsTr("Port") }
                        Field {
                            objectName: "portField"
                            Layout.fillWidth: true
                            text: root.portText
                            placeholderText: String(Protocols.defaultPorts[root.proto])
                            onTextEdited: root.portText = text
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Caption { text: Protocols.shareLabels[root.proto] }
                    Field {
                        objectName: "shareField"
                        Layout.fillWidth: true
                        text: root.share
                        placeholderText: Protocols.sharePrompts[root.proto]
                        onTextEdited: root.share = text
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    OptionToggle {
                        objectName: "guestToggle"
                        Layout.fillWidth: true
                        title: qsTr("Connect as guest")
                        checked: root.useGuest
                        onCheckedChanged: root.useGuest = checked
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: !root.useGuest
                        spacing: 6
                        Caption { text: qsTr("Username") }
                        Field {
                            objectName: "usernameField"
                            Layout.fillWidth: true
                            text: root.username
                            placeholderText: "user"
                            onTextEdited: root.username = text
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: !root.useGuest
                        spacing: 6
                        Caption { text: qsTr("Password") }
                        Field {
                            id: passwordField
                            objectName: "passwordField"
                            Layout.fillWidth: true
                            echoMode: TextInput.Password
                            placeholderText: root.editing ? qsTr("Leave blank to keep current") : qsTr("optional")
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: !root.useGuest && root.proto === 0
                        spacing: 6
                        Caption { text: qsTr("Domain / Workgroup") }
                        Field {
                            objectName: "domainField"
                            Layout.fillWidth: true
                            text: root.domain
                            placeholderText: qsTr("optional")
                            onTextEdited: root.domain = text
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Caption { text: qsTr("Options") }
                    OptionToggle {
                        objectName: "autoConnectToggle"
                        Layout.fillWidth: true
                        title: qsTr("Auto-connect")
                        help: qsTr("Mount this drive when Velmora starts, and reconnect it automatically if the network drops or changes (Wi-Fi ↔ Ethernet).")
                        checked: root.autoConnect
                        onCheckedChanged: root.autoConnect = checked
                    }
                    OptionToggle {
                        objectName: "readOnlyToggle"
                        Layout.fillWidth: true
                        title: qsTr("Read-only")
                        help: qsTr("Mount without write access.")
                        checked: root.readOnly
                        onCheckedChanged: root.readOnly = checked
                    }
                }

                InlineBanner {
                    objectName: "rcloneBanner"
                    visible: root.proto === 5 && !root.drives.rcloneAvailable
                    Layout.fillWidth: true
                    icon: "exclamationmark.triangle.fill"
                    tint: Theme.warning
                    text: qsTr("rclone is not installed, so SFTP drives can’t mount. Install the rclone package to use them.")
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
                objectName: "cancelButton"
                text: qsTr("Cancel")
                kind: "quiet"
                compact: true
                onClicked: root.close()
            }
            PillButtonStyle {
                objectName: "saveButton"
                text: root.editing ? qsTr("Save") : qsTr("Add")
                compact: true
                enabled: root.valid
                onClicked: root.save()
            }
        }
    }
}
