import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.Scan

// The summary after a clean: what moved to the Trash, how many items failed, and "Done".
Item {
    id: root
    property double freed: 0
    property int failed: 0
    property string doneTitle: "All clean"
    signal continued()

    implicitWidth: column.implicitWidth
    implicitHeight: Math.max(320, column.implicitHeight + 40)

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: Math.min(parent.width, 460)
        spacing: 14
        SymbolImage {
            Layout.alignment: Qt.AlignHCenter
            symbol: root.failed > 0 ? "exclamationmark.triangle" : "checkmark.circle"
            tint: root.failed > 0 ? Theme.warning : Theme.good
            pointSize: 48
        }
        VText {
            objectName: "doneTitle"
            Layout.alignment: Qt.AlignHCenter
            text: ScanText.doneTitle(root.failed, root.doneTitle)
            pointSize: 18
            font.weight: Font.DemiBold
        }
        VText {
            objectName: "doneMessage"
            visible: root.freed >= 1
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 440
            Layout.preferredWidth: Math.min(implicitWidth, 440)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: ScanText.doneMessage(root.freed)
            pointSize: 13
            color: Theme.textSecondary
        }
        PillButtonStyle {
            objectName: "doneButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            text: qsTr("Done")
            onClicked: root.continued()
        }
    }
}
