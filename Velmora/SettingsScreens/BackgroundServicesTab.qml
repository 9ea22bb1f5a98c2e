import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Shell
import Velmora.SettingsScreens
import Velmora.App

// The Background Services tab: the permissions summary, then the privileged helper's panel with
// its version row, then the mount agent's panel. Everything follows the observed states.
ScrollView {
    id: root
    required property AppState appState
    required property SettingsController controller
    signal showPermissions()

    readonly property MountAgentRegistration agent: root.appState.mountAgent
    // HelperManager's SyncState kinds.
    readonly property var syncKinds: ["inSync", "stale", "unreachable", "notApplicable"]
    readonly property string syncKind: root.syncKinds[root.controller.helperSyncKind]

    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    ColumnLayout {
        width: root.availableWidth
        spacing: 12

        Item { Layout.preferredHeight: 8 }

        PermissionsSummaryCard {
            objectName: "permissionsCard"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            missing: [...root.appState.permissions.missing]
            onShowPermissions: root.showPermissions()
        }
        Divider {}

        RowLayout {
            Layout.leftMargin: 20
            spacing: 6
            VText {
                text: qsTr("Maintenance Helper")
                pointSize: 15
                font.weight: Font.DemiBold
            }
            InfoHint {
                popoverWidth: 320
                text: qsTr("Runs the admin-level tasks — DNS flush, Spotlight reindex, snapshot trim and font caches — without asking for your password every time. Approve it once.") + "\n\n" + qsTr("Remove it here, or in System Settings → Login Items.")
            }
        }
        ServicePanel {
            objectName: "helperPanel"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            words: SettingsText.helperPanel(root.controller.helperStateKind, root.controller.helperStateMessage)
            onAct: action => {
                if (action === "register") root.controller.installHelper()
                else if (action === "remove") root.controller.removeHelper()
                else root.controller.openLoginItems()
            }
        }
        RowLayout {
            objectName: "helperVersionRow"
            visible: root.syncKind !== "notApplicable"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 1
            spacing: 7
            SymbolImage {
                symbol: root.syncKind === "inSync" ? "checkmark.circle.fill"
                      : root.syncKind === "stale" ? "arrow.triangle.2.circlepath.circle.fill"
                      : "exclamationmark.circle.fill"
                pointSize: 11
                tint: root.syncKind === "inSync" ? Theme.good
                    : root.syncKind === "stale" ? Theme.warning : Theme.danger
            }
            VText {
                objectName: "helperVersionText"
                Layout.fillWidth: true
                text: SettingsText.helperSyncText(root.controller.helperSyncKind, root.controller.helperInstalledVersion,
                                                  root.controller.helperExpectedVersion, root.controller.helperRefreshing)
                pointSize: 11
                wrapMode: Text.Wrap
                color: root.syncKind === "inSync" && !root.controller.helperRefreshing ? Theme.textTertiary
                                                                                    : Theme.textSecondary
            }
            PillButtonStyle {
                objectName: "repairButton"
                Layout.leftMargin: 8
                visible: root.syncKind !== "inSync" && !root.controller.helperRefreshing
                kind: "quiet"
                compact: true
                text: qsTr("Repair")
                onClicked: root.controller.repairHelper()
            }
        }
        Divider {}

        RowLayout {
            Layout.leftMargin: 20
            spacing: 6
            VText {
                text: qsTr("Drive Mounting Agent")
                pointSize: 15
                font.weight: Font.DemiBold
            }
            InfoHint {
                popoverWidth: 320
                text: qsTr("Keeps your network drives mounted and reconnects them when the network drops, even when Velmora is closed.") + "\n\n" + qsTr("SMB and NFS need the Maintenance Helper too. SFTP mounts only while Velmora is open.")
            }
        }
        ServicePanel {
            objectName: "agentPanel"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            words: SettingsText.agentPanel(root.agent.stateKind, root.agent.stateMessage)
            onAct: action => {
                if (action === "register") root.controller.enableAgent()
                else root.controller.openLoginItems()
            }
        }
        Item { Layout.preferredHeight: 8 }
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        Layout.topMargin: 2
        Layout.bottomMargin: 2
        implicitHeight: 1
        color: Theme.cardBorder
    }
}
