import QtQuick
import Velmora.Shell

// What a section shows until its own screen is built: its symbol and title on an empty state.
EmptyStateView {
    property string destination
    icon: Sections.systemImage(destination)
    title: Sections.title(destination)
    message: qsTr("This section isn’t available in this version of Velmora yet.")
}
