pragma Singleton
import QtQuick
import Velmora.Shell

// How each network protocol is shown, by its index in the protocol list (SMB, AFP, NFS, FTP,
// WebDAV, SFTP).
QtObject {
    readonly property list<string> shortNames: ["SMB", "AFP", "NFS", "FTP", "WebDAV", "SFTP"]
    readonly property list<string> titles: ["SMB / Windows File Sharing", "AFP (Apple File Protocol)", "NFS", "FTP",
        "WebDAV", "SFTP (SSH)"]
    readonly property list<int> defaultPorts: [445, 548, 2049, 21, 443, 22]
    readonly property list<string> shareLabels: ["Share name", "Volume (optional)", "Export path",
        "Remote path (optional)", "Path", "Remote path (optional)"]
    readonly property list<string> sharePrompts: ["Media", "Volume", "/export/data", "/home/user", "/dav", "/home/user"]
    readonly property list<string> symbols: ["pc", "apple.logo", "server.rack", "arrow.up.arrow.down.circle", "globe",
        "lock.laptopcomputer"]
    readonly property list<color> colors: [Theme.accent, Theme.good, Theme.warning, "#B58BE0", "#5FC8C0", Theme.danger]
}
