import QtQuick
import QtQuick.Controls.Basic

// A tooltip whose text is shown as it is: names of files, folders and volumes are never read as
// markup.
ToolTip {
    id: tip
    delay: 700
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        wrapMode: Text.Wrap
        color: tip.palette.toolTipText
    }
}
