import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Velmora.Shell

// A modal sheet over the window, closed by Escape.
Popup {
    id: root
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    padding: 24
    closePolicy: Popup.CloseOnEscape
    background: Rectangle {
        radius: 14
        color: Theme.background
        border.width: 1
        border.color: Theme.cardBorder
    }
}
