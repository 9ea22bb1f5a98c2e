import QtQuick
import Velmora.Shell

// What a section shows until its own screen is built: its title and an empty state.
Item {
    id: root
    property string destination

    SectionHeader {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 28
        anchors.rightMargin: 160
        title: Sections.title(root.destination)
    }
    EmptyStateView {
        anchors.fill: parent
        icon: Sections.systemImage(root.destination)
        title: Sections.title(root.destination)
        message: qsTr("This section isn’t available in this version of Velmora yet.")
    }
}
