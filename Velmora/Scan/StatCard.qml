pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Velmora.Shell

// A small live card of the dashboard: title and symbol, a headline figure, a caption, a bar of
// shares and an "Explore" button.
Rectangle {
    id: root
    property string title
    property string symbol
    property string headline
    property string caption
    // {title, size, color} in order; a share without a colour is free space.
    property var shares: []
    signal explore()

    readonly property double total: {
        let sum = 0
        for (const s of root.shares) sum += Math.max(0, Number(s.size))
        return sum
    }

    implicitHeight: column.implicitHeight + 36
    radius: 14
    color: Theme.card
    border.width: 1
    border.color: Theme.cardBorder

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 18
        spacing: 10
        RowLayout {
            spacing: 8
            SymbolImage {
                symbol: root.symbol
                pointSize: 13
                tint: Theme.accent
            }
            VText {
                text: root.title
                pointSize: 13
                font.weight: Font.DemiBold
                color: Theme.textSecondary
            }
            Item { Layout.fillWidth: true }
            PillButtonStyle {
                objectName: "exploreButton"
                kind: "quiet"
                compact: true
                text: qsTr("Explore")
                onClicked: root.explore()
            }
        }
        VText {
            objectName: "cardHeadline"
            text: root.headline
            pointSize: 24
            font.weight: Font.Bold
        }
        VText {
            text: root.caption
            pointSize: 12
            color: Theme.textSecondary
            Layout.preferredHeight: 16
        }
        // The shares side by side, each as wide as its part of the total.
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 14
            radius: 7
            color: Theme.well
            clip: true
            Row {
                anchors.fill: parent
                Repeater {
                    model: root.total > 0 ? root.shares : []
                    Rectangle {
                        required property var modelData
                        height: parent.height
                        width: parent.width * Math.max(0, Number(modelData.size)) / root.total
                        color: modelData.color !== undefined && modelData.color !== null ? modelData.color
                                                                                        : Theme.raised
                    }
                }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 14
            Repeater {
                model: root.shares
                Row {
                    id: legend
                    required property var modelData
                    spacing: 5
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 8
                        height: 8
                        radius: 4
                        color: legend.modelData.color !== undefined && legend.modelData.color !== null
                               ? legend.modelData.color : Theme.raised
                    }
                    VText {
                        text: legend.modelData.title
                        pointSize: 11
                        color: Theme.textTertiary
                    }
                }
            }
        }
    }
}
