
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
    // While true the clean bar is dimmed and Clean does nothing (a screen's own precondition).
    property bool cleanBlocked: false
    // False: confirming the sheet only emits `confirmed`, and the screen starts the clean itself.
    property bool cleanOnConfirm: true
    property string cleaningStatus: qsTr("Moving items to the Trash\u2026")
    property string doneTitle: qsTr("All clean")
    property string emptyIcon: "checkmark.seal"
    property string emptyTitle: qsTr("Nothing found")
    property string emptyMessage: qsTr("This Mac is already clean here. Come back any time.")
    // Offers a Back button under the nothing-found state, which resets the session.
    property bool emptyOffersBack: false
    signal confirmed()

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
        status: root.content === "cleaning" ? root.cleaningStatus : root.session.status
        // Cancelling a clean is not possible: the button does nothing then.
        onCancelRequested: if (root.content === "scanning") root.session.cancel()
    }
    ColumnLayout {
        anchors.fill: parent
        visible: root.content === "empty"
        spacing: 12
        EmptyStateView {
            objectName: "nothingFound"
            Layout.fillWidth: true
            Layout.fillHeight: true
            icon: root.emptyIcon
            title: root.emptyTitle
            message: root.emptyMessage
        }
        PillButtonStyle {
            objectName: "nothingFoundBack"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 24
            visible: root.emptyOffersBack
            kind: "quiet"
            text: qsTr("Back")
            onClicked: root.session.reset()
        }
    }
    DoneView {
        anchors.fill: parent
        visible: root.content === "done"
        freed: root.session.freed
        failed: root.session.failed
        doneTitle: root.doneTitle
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
            opacity: root.cleanBlocked ? 0.55 : 1
            onCleanRequested: if (!root.cleanBlocked) sheet.present(root.session.selectedItemRows())
        }
    }

    ConfirmSheet {
        id: sheet
        feature: root.session.feature
        confirmTitle: root.cleanTitle
        onConfirmed: {
            root.confirmed()
            if (root.cleanOnConfirm) root.session.startClean(root.appState)
        }
    }
}
