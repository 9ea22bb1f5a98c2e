import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Velmora.Shell

// The main window's content: the sidebar, a hairline, and the detail area holding every section's
// screen at once, of which only the selected one is drawn, takes input and is seen by
// accessibility. Over it, the start-up sheet (welcome or permissions) when there is one.
Item {
    id: root
    // The app-wide state (selection, counts, navigate()).
    required property var appState
    // The window's router: which screen each section shows and which sheet is up.
    required property var controller

    Rectangle {
        id: sidebarBackground
        width: 224
        height: parent.height
        color: Theme.well
        SidebarView {
            anchors.fill: parent
            appState: root.appState
        }
    }
    Rectangle {
        id: divider
        x: sidebarBackground.width
        width: 1
        height: parent.height
        color: Theme.cardBorder
    }
    Rectangle {
        id: detail
        x: divider.x + divider.width
        width: parent.width - x
        height: parent.height
        color: Theme.background

        Repeater {
            model: Sections.all
            Loader {
                id: screen
                objectName: "screen-" + modelData
                required property string modelData
                readonly property bool selected: root.appState.selection === modelData
                anchors.fill: parent
                opacity: selected ? 1 : 0
                enabled: selected
                z: selected ? 1 : 0
                Accessible.ignored: !selected
                Component.onCompleted: {
                    const url = root.controller.screenSource(modelData)
                    if (url.toString().length > 0) setSource(url)
                    else sourceComponent = placeholder
                }
                Component {
                    id: placeholder
                    SectionPlaceholder { destination: screen.modelData }
                }
            }
        }

        BrandMark {
            z: 2
            anchors.right: parent.right
            anchors.rightMargin: 28
            anchors.top: parent.top
            anchors.topMargin: 28
            Accessible.role: Accessible.StaticText
            Accessible.name: qsTr("Velmora")
        }
    }

    Popup {
        id: sheet
        objectName: "startupSheet"
        parent: T.Overlay.overlay
        visible: root.controller.startup.length > 0
        modal: true
        dim: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: parent
        padding: 0
        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }
        background: Rectangle {
            color: Theme.background
            radius: 12
            border.width: 1
            border.color: Theme.cardBorder
        }
        contentItem: Loader {
            sourceComponent: root.controller.startup === "welcome" ? welcome
                           : root.controller.startup === "permissions" ? permissions : undefined
        }
        Component {
            id: welcome
            OnboardingView {
                radius: 12
                onContinued: root.controller.onboardingContinued()
            }
        }
        Component {
            id: permissions
            PermissionsSheetSlot { controller: root.controller }
        }
    }
}
