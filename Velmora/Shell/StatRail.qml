import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// One headline statistic on a card, with anything else (metrics, a bar) in the trailing slot, which
// stretches it to the remaining width.
Item {
    id: root
    property string icon
    property string title
    property string value
    property string valueSuffix
    property color color: Theme.accent
    default property alias trailing: trailingSlot.data

    implicitHeight: row.implicitHeight + 24
    implicitWidth: row.implicitWidth + 32

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Theme.card
        border.width: 1
        border.color: Theme.cardBorder
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 16

        Rectangle {
            implicitWidth: 44
            implicitHeight: 44
            radius: 22
            color: Qt.rgba(root.color.r, root.color.g, root.color.b, 0.14)
            SymbolImage {
                anchors.centerIn: parent
                symbol: root.icon
                pointSize: 19
                tint: root.color
            }
        }
        Column {
            spacing: 0
            Layout.minimumWidth: implicitWidth
            VText {
                text: root.title
                pointSize: 11.5
                font.weight: Font.DemiBold
                color: Theme.textSecondary
            }
            Row {
                spacing: 6
                VText {
                    id: valueText
                    text: root.value
                    pointSize: 27
                    font.weight: Font.Bold
                    maximumLineCount: 1
                    // A long value shrinks to 70 % before it is cut.
                    width: Math.min(implicitWidth, root.width * 0.4)
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 27 * 0.7
                    elide: Text.ElideRight
                }
                VText {
                    visible: root.valueSuffix.length > 0
                    text: root.valueSuffix
                    pointSize: 11
                    color: Theme.textTertiary
                    maximumLineCount: 1
                    anchors.baseline: valueText.baseline
                }
            }
        }
        Rectangle {
            implicitWidth: 1
            implicitHeight: 34
            color: Theme.cardBorder
            Layout.leftMargin: 2
            Layout.rightMargin: 2
        }
        Item {
            id: trailingSlot
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: {
                let h = 0
                for (let i = 0; i < children.length; ++i) h = Math.max(h, children[i].implicitHeight)
                return h
            }
            onChildrenChanged: {
                for (let i = 0; i < children.length; ++i) {
                    children[i].anchors.left = trailingSlot.left
                    children[i].anchors.right = trailingSlot.right
                    children[i].anchors.verticalCenter = trailingSlot.verticalCenter
                }
            }
        }
    }
}
