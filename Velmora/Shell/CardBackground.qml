import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell

// Content padded by `padding` on a card: rounded 14, card fill, hairline border inside the shape.
Pane {
    padding: 16
    background: Rectangle {
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: Theme.cardBorder
    }
}
