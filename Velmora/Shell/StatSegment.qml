import QtQuick

// One segment of a StatRailBar: its legend label, its count and its colour.
QtObject {
    property string label
    property int count
    property color color
}
