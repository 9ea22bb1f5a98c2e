#pragma once
#include <QAbstractListModel>
#include <QPointer>
#include <QThreadPool>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "VelmoraMountAgent/NetworkMount.h"

namespace velmora {

class MountManager;

// The network drives screen's list: one row per saved drive, in the manager's order, with its live
// state. Edits go to the manager's engine on a worker thread of their own (in order); connect and
// disconnect block until the attempt ends, so each runs on a pool thread. Results come back only
// as the manager's new lists and states.
class NetworkDriveRows : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool networkSatisfied READ networkSatisfied NOTIFY networkSatisfiedChanged)
    // Whether rclone, which mounts SFTP drives, is installed.
    Q_PROPERTY(bool rcloneAvailable READ rcloneAvailable CONSTANT)

public:
    enum Role {
        DriveIdRole = Qt::UserRole + 1,
        TitleRole,
        AddressRole,
        ProtoIndexRole,
        StateKindRole,
        StatusTextRole,
        MountPointRole,
        AutoConnectRole,
        ReadOnlyRole,
    };

    explicit NetworkDriveRows(QObject* parent = nullptr);
    ~NetworkDriveRows() override;

    QObject* appState() const { return appState_; }
    void setAppState(QObject* state);
    void setManager(MountManager* manager);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(connections_.size()); }
    bool networkSatisfied() const;
    static bool rcloneAvailable();

    // The editor's starting fields: a copy of the saved drive, or a new SMB drive with a fresh id
    // when `id` is empty or unknown. Passwords are never part of it.
    Q_INVOKABLE QVariant draftFor(const QString& id) const;
    // Whether the editor's fields make a drive that may be saved (a port, when given, 1–65535).
    Q_INVOKABLE bool isValid(const QVariantMap& draft) const;
    // Hands the edited drive and the typed password to the engine. Editing with an empty password
    // keeps the stored one.
    Q_INVOKABLE void save(const QVariantMap& draft, const QString& password, bool editing);
    Q_INVOKABLE void remove(const QString& id);
    // Connects, or disconnects a connected drive; the state at the call decides.
    Q_INVOKABLE void toggle(const QString& id);
    Q_INVOKABLE void reveal(const QString& id) const;
    // "Remove “name”?" for the confirmation.
    Q_INVOKABLE QString removeTitle(const QString& id) const;

    static std::optional<int64_t> parsePort(const QString& text);
    static mount::MountConnection connectionFrom(const QVariantMap& draft);
    static QString title(const mount::MountConnection& c);
    static QString statusText(const mount::MountState& s);

signals:
    void appStateChanged();
    void countChanged();
    void networkSatisfiedChanged();

private:
    void reload();
    void reloadStates();
    const mount::MountConnection* find(const QString& id) const;
    mount::MountState stateOf(const Uuid& id) const;

    QPointer<QObject> appState_;
    QPointer<MountManager> manager_;
    std::vector<mount::MountConnection> connections_;
    std::map<Uuid, mount::MountState> states_;
    QThreadPool edits_;
};

// What the screen makes: the rows over the application's mount manager and the actions on them
// (QML makes plain objects; the list model is handed out as its rows).
class NetworkDrivesModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool networkSatisfied READ networkSatisfied NOTIFY networkSatisfiedChanged)
    Q_PROPERTY(bool rcloneAvailable READ rcloneAvailable CONSTANT)

public:
    explicit NetworkDrivesModel(QObject* parent = nullptr);
    QObject* appState() const { return rows_.appState(); }
    void setAppState(QObject* state) { rows_.setAppState(state); }
    QObject* rowsObject() { return &rows_; }
    NetworkDriveRows& rows() { return rows_; }
    int count() const { return rows_.count(); }
    bool networkSatisfied() const { return rows_.networkSatisfied(); }
    static bool rcloneAvailable() { return NetworkDriveRows::rcloneAvailable(); }

    Q_INVOKABLE QVariant draftFor(const QString& id) const { return rows_.draftFor(id); }
    Q_INVOKABLE bool isValid(const QVariantMap& draft) const { return rows_.isValid(draft); }
    Q_INVOKABLE void save(const QVariantMap& draft, const QString& password, bool editing) {
        rows_.save(draft, password, editing);
    }
    Q_INVOKABLE void remove(const QString& id) { rows_.remove(id); }
    Q_INVOKABLE void toggle(const QString& id) { rows_.toggle(id); }
    Q_INVOKABLE void reveal(const QString& id) const { rows_.reveal(id); }
    Q_INVOKABLE QString removeTitle(const QString& id) const { return rows_.removeTitle(id); }

signals:
    void appStateChanged();
    void countChanged();
    void networkSatisfiedChanged();

private:
    NetworkDriveRows rows_;
};

} // namespace velmora
