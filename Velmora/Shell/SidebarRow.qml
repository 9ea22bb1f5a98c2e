import QtQuick
import Velmora.Shell

// One sidebar row: symbol, title and, for a positive count, a badge. The whole rounded row takes
// the press.
Item {
    id: row
    property string destination
    property bool selected: false
    property int count: 0
    signal pressed()

    objectName: "row-" + destination
    implicitHeight: content.implicitHeight + 14
    Accessible.role: Accessible.Button
    Accessible.name: Sections.title(destination)
    Accessible.onPressAction: row.pressed()

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: row.selected ? Qt.rgba(1, 1, 1, 0.08) : "transparent"
    }
    Row {
        id: content
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Item {
            width: 20
            height: titleText.implicitHeight
            anchors.verticalCenter: parent.verticalCenter
            SymbolImage {
                anchors.centerIn: parent
                symbol: Sections.systemImage(row.destination)
                pointSize: 13
                tint: row.selected ? Theme.accent : Theme.textSecondary
            }
        }
        VText {
            id: titleText
            anchors.verticalCenter: parent.verticalCenter
            text: Sections.title(row.destination)
            pointSize: 13
            font.weight: row.selected ? Font.DemiBold : Font.Medium
            color: row.selected ? Theme.textPrimary : Theme.textSecondary
        }
    }
    Rectangle {
        id: badge
        objectName: "badge"
        visible: row.count > 0
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: badgeText.implicitWidth + 12
        height: badgeText.implicitHeight + 3
        radius: height / 2
        color: Qt.rgba(1, 1, 1, row.selected ? 0.12 : 0.06)
        VText {
            id: badgeText
            objectName: "badgeText"
            anchors.centerIn: parent
            text: qsTr("%1").arg(row.count)
            pointSize: 11
            font.weight: Font.DemiBold
            color: row.selected ? Theme.textPrimary : Theme.textTertiary
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: row.pressed()
    }
}
