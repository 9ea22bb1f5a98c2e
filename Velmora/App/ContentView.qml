pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Velmora.Shell
import Velmora.App

// The main window's content: the sidebar, a hairline, and the detail area holding every section's
// screen at once, of which only the selected one is drawn, takes input and is seen by
// accessibility. Over it, the start-up sheet (welcome or permissions) when there is one.
Item {
    id: root
    // The app-wide state (selection, counts, navigate()).
    required property AppState appState
    // The window's router: which screen each section shows and which sheet is up.
    required property ContentController controller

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
            // A section's screen gets the app-wide state as its required `appState`.
            Loader {
                id: screen
                objectName: "screen-" + screen.modelData
                required property string modelData
                readonly property bool selected: root.appState.selection === screen.modelData
                anchors.fill: parent
                opacity: screen.selected ? 1 : 0
                enabled: screen.selected
                z: screen.selected ? 1 : 0
                Accessible.ignored: !screen.selected
                Component.onCompleted: {
                    const url = root.controller.screenSource(screen.modelData)
                    if (url.toString().length > 0)
                        screen.setSource(url, { "appState": root.appState })
                    else
                        screen.setSource("qrc:/Velmora/Shell/SectionPlaceholder.qml", { "destination": screen.modelData })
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
        // The sheet's view, made anew for each step (files, not inline components: a loader
        // cannot make this file's bound components). The popup takes its size.
        Loader {
            id: sheetContent
            function follow() {
                const step = root.controller.startup
                if (step === "welcome")
                    sheetContent.setSource("qrc:/Velmora/Shell/OnboardingView.qml", { "radius": 12 })
                else if (step === "permissions")
                    sheetContent.setSource("qrc:/Velmora/App/PermissionsSheetSlot.qml",
                                           { "appState": root.appState, "controller": root.controller })
                else
                    sheetContent.source = ""
            }
            Component.onCompleted: sheetContent.follow()
            Connections {
                target: root.controller
                function onStartupChanged() { sheetContent.follow() }
            }
            Connections {
                target: sheetContent.item as OnboardingView
                function onContinued() { root.controller.onboardingContinued() }
            }
        }
    }
}
