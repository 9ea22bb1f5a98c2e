pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Velmora.Shell
import Velmora.UsageScreens

// One usage slice as a clickable row: a compact chip, a rail row (with its bar) or a list row
// (with its path). A click anywhere on it emits `activated`; rows of items with a path offer
// "Show in File Manager" and "Copy Path" on a right click.
Item {
    id: row
    property string style: "list" // "chip", "rail", "list"
    property string title
    property real size: 0
    property real fraction: 0
    property color sliceColor: Theme.raised
    property string kind: "synthetic"
    property string path
    property string detail
    property bool pending: false
    property bool freeSpace: false
    property bool browsable: false
    property int cells: 0
    property string busyLabel
    // With ticks: a checkbox, a hollow swatch when all is ticked and the ticked share on the bar.
    property bool selectable: false
    property real tick: 0
    readonly property int tickState: tick > 0.999 ? 2 : (tick > 0.001 ? 1 : 0)
    readonly property bool hovering: hover.hovered
    readonly property bool isChip: style === "chip"
    readonly property bool isList: style === "list"
    readonly property real padH: isChip ? 7 : 14
    readonly property real padV: isChip ? 4 : 9
    readonly property color swatchColor: freeSpace ? Theme.raised : sliceColor
    readonly property color titleColor: kind === "pool" || freeSpace ? Theme.textSecondary : Theme.textPrimary
    signal activated(string title)
    signal toggled(string title)

    implicitWidth: isChip ? chipLine.x + chipLine.implicitWidth + padH : 300
    implicitHeight: (isChip ? chipLine.implicitHeight : block.implicitHeight) + 2 * padV

    HoverHandler { id: hover }
    PlainToolTip {
        objectName: "rowToolTip"
        visible: hover.hovered && !row.isChip && row.tipText.length > 0
        text: row.tipText
    }
    readonly property string tipText: detail.length > 0 ? detail : (path.length > 0 ? path : title)

    Rectangle {
        objectName: "hoverBackground"
        anchors.fill: parent
        radius: row.isChip ? 7 : 0
        color: Theme.raised
        opacity: row.hovering ? 0.5 : 0
        // Fades in and out quickly; changes at once under reduced motion.
        Behavior on opacity {
            enabled: !Theme.reduceMotion
            NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
        }
    }
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: row.activated(row.title)
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        enabled: row.path.length > 0
        onTapped: menu.popup()
    }
    Menu {
        id: menu
        objectName: "rowMenu"
        width: 180
        palette.window: Theme.raised
        palette.dark: Theme.cardBorder
        UsageMenuItem { text: "Show in File Manager"; onTriggered: UsageActions.reveal(row.path) }
        UsageMenuItem { objectName: "copyPath"; text: "Copy Path"; onTriggered: UsageActions.copyPath(row.path) }
    }

    MixedTickBox {
        id: checkbox
        objectName: "tick-" + row.title
        visible: row.selectable
        side: 13
        x: row.padH - 3
        y: row.isChip ? (row.height - height) / 2 + 1 : (row.isList ? row.padV - 2 : row.padV)
        tick: row.tickState
        onToggled: row.toggled(row.title)
    }
    HexSwatch {
        id: swatch
        x: row.selectable ? checkbox.x + checkbox.width + (row.isChip ? 4 : 7) : row.padH
        y: row.isChip ? (row.height - height) / 2 : (row.isList ? row.padV + 2 : row.padV + 3)
        width: row.isChip ? 10 : 11
        height: row.isChip ? 11 : 12
        color: row.swatchColor
        hollow: row.freeSpace || (row.selectable && row.tickState === 2)
    }

    // Chip: title · cells · size on one line.
    Row {
        id: chipLine
        visible: row.isChip
        x: swatch.x + swatch.width + 7
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        VText {
            text: UsageText.rowTitle(row.title, row.pending, row.busyLabel)
            pointSize: 11
            font.weight: Font.Medium
            font.italic: row.kind === "pool"
            color: row.titleColor
        }
        VText {
            text: row.cells
            width: Math.max(20, implicitWidth)
            horizontalAlignment: Text.AlignRight
            pointSize: 10.5
            color: Theme.textTertiary
        }
        VText { text: "\u00B7"; pointSize: 10.5; color: Theme.textTertiary; opacity: 0.6 }
        VText { text: UsageText.bytes(row.size); pointSize: 10.5; color: Theme.textSecondary }
    }

    // Rail and list rows: title line, then the bar (rail) or the path (list).
    Column {
        id: block
        visible: !row.isChip
        x: swatch.x + swatch.width + 10
        y: row.padV
        width: row.width - x - row.padH - (chevron.visible ? chevron.width + 10 : 0)
        spacing: row.isList ? 2 : 4
        Item {
            width: parent.width
            implicitHeight: titleText.implicitHeight
            VText {
                id: titleText
                width: Math.min(implicitWidth, parent.width - figures.width - 8 - (badge.visible ? badge.width + 8 : 0))
                text: UsageText.rowTitle(row.title, row.pending, row.busyLabel)
                pointSize: 12.5
                font.weight: Font.DemiBold
                font.italic: row.kind === "pool"
                color: row.titleColor
                elide: Text.ElideMiddle
            }
            Rectangle {
                id: badge
                visible: row.isList && (row.kind === "package" || row.kind === "pool")
                x: titleText.width + 8
                anchors.verticalCenter: titleText.verticalCenter
                width: badgeText.implicitWidth + 10
                height: badgeText.implicitHeight + 2
                radius: height / 2
                color: Theme.well
                VText {
                    id: badgeText
                    anchors.centerIn: parent
                    text: row.kind === "pool" ? "group" : "package"
                    pointSize: 9
                    color: Theme.textTertiary
                }
            }
            Row {
                id: figures
                anchors.right: parent.right
                anchors.verticalCenter: titleText.verticalCenter
                spacing: 8
                VText {
                    text: UsageText.bytes(row.size)
                    pointSize: 12
                    font.weight: Font.Medium
                    color: Theme.textSecondary
                }
                VText {
                    width: row.isList ? 40 : 38
                    horizontalAlignment: Text.AlignRight
                    text: UsageText.percent(row.fraction)
                    pointSize: 11
                    color: Theme.textTertiary
                }
            }
        }
        Item {
            visible: !row.isList
            width: parent.width
            height: 6
            Rectangle { anchors.fill: parent; radius: 3; color: Theme.well }
            Rectangle {
                width: Math.max(parent.width * row.fraction, 3)
                height: parent.height
                radius: 3
                color: row.swatchColor
                opacity: row.kind === "pool" ? 0.55 : 1
            }
            Rectangle {
                objectName: "tickMark"
                visible: row.selectable && row.tickState > 0
                width: Math.max(parent.width * row.fraction * row.tick, 3)
                height: parent.height
                radius: 3
                color: "transparent"
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.6)
            }
        }
        VText {
            visible: row.isList && (row.path.length > 0 || row.detail.length > 0)
            width: parent.width
            text: row.path.length > 0 ? UsageText.homeAbbreviated(row.path) : row.detail
            font.family: row.path.length > 0 ? "monospace" : Theme.fontFamily
            pointSize: 10.5
            color: Theme.textTertiary
            elide: row.path.length > 0 ? Text.ElideMiddle : Text.ElideRight
        }
    }

    VText {
        id: chevron
        visible: !row.isChip && row.browsable
        anchors.right: parent.right
        anchors.rightMargin: row.padH
        y: row.isList ? row.padV + 3 : (row.height - height) / 2
        text: "\u203A"
        pointSize: 15
        font.weight: Font.DemiBold
        color: row.hovering ? Theme.textSecondary : Theme.textTertiary
    }
}
