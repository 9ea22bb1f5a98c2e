
import QtQuick
import QtQuick.Layouts
import Velmora.Shell
import Velmora.App
import Velmora.Scan

// A whole scan → review → clean page over one session: the start card while idle, live progress
// while scanning or cleaning, the results with the clean bar (and its confirmation sheet), the
// nothing-found state, and the summary after a clean.
Item {
    id: root
    required property AppState appState
    required property ScanSession session
    // Shown while the session is idle (usually a ScanHero); the screen makes it, the page places it.
    property Item hero
    // Shown above the results list.
    property Item aboveResults
    property string cleanTitle: qsTr("Clean")

    readonly property string phase: root.session.phase
    onHeroChanged: heroArea.place()

    readonly property string content: root.phase === "results" && root.session.groupCount === 0 ? "empty" : root.phase

    Item {
        id: heroArea
        anchors.fill: parent
        visible: root.content === "idle"
        onWidthChanged: heroArea.place()
        onHeightChanged: heroArea.place()
        Component.onCompleted: heroArea.place()
        function place() {
            if (!root.hero) return
            root.hero.parent = heroArea
            root.hero.width = heroArea.width
            root.hero.height = heroArea.height
        }
    }
    ScanningView {
        objectName: "flowScanning"
        anchors.fill: parent
        visible: root.content === "scanning" || root.content === "cleaning"
        status: root.content === "cleaning" ? qsTr("Moving items to the Trash\u2026") : root.session.status
        // Cancelling a clean is not possible: the button does nothing then.
        onCancelRequested: if (root.content === "scanning") root.session.cancel()
    }
    EmptyStateView {
        objectName: "nothingFound"
        anchors.fill: parent
        visible: root.content === "empty"
        icon: "checkmark.seal"
        title: qsTr("Nothing found")
        message: qsTr("This Mac is already clean here. Come back any time.")
    }
    DoneView {
        anchors.fill: parent
        visible: root.content === "done"
        freed: root.session.freed
        failed: root.session.failed
        doneTitle: qsTr("All clean")
        onContinued: root.session.reset()
    }
    ColumnLayout {
        anchors.fill: parent
        visible: root.content === "results"
        spacing: 14
        Item {
            id: above
            Layout.fillWidth: true
            implicitHeight: root.aboveResults ? root.aboveResults.implicitHeight : 0
            visible: root.aboveResults !== null
            onWidthChanged: above.place()
            Component.onCompleted: above.place()
            function place() {
                if (!root.aboveResults) return
                root.aboveResults.parent = above
                root.aboveResults.width = above.width
            }
        }
        ResultsList {
            Layout.fillWidth: true
            Layout.fillHeight: true
            session: root.session
        }
        CleanBar {
            Layout.fillWidth: true
            session: root.session
            cleanTitle: root.cleanTitle
            onCleanRequested: sheet.present(root.session.selectedItemRows())
        }
    }

    ConfirmSheet {
        id: sheet
        feature: root.session.feature
        confirmTitle: root.cleanTitle
        onConfirmed: root.session.startClean(root.appState)
    }
}
