#pragma once
#include <optional>
#include <string>

#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <nlohmann/json.hpp>

class QQmlEngine;
class QJSEngine;

namespace velmora {

// The app's user defaults: one JSON object of keys, kept in "defaults.json" in the app's config
// folder and saved atomically on every change. Lives on the main thread.
class UserDefaults : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    // The standard defaults of this process; re-read when the home folder changes (tests).
    static UserDefaults& standard();
    static UserDefaults* create(QQmlEngine*, QJSEngine*);

    static std::string filePath();

    // Every key and value (a snapshot).
    nlohmann::json dictionaryRepresentation();
    std::optional<nlohmann::json> value(const std::string& key);
    // A missing key, or one that is not a Boolean, reads as false.
    bool boolValue(const std::string& key);
    // A missing key, or one that is not a string, reads as none.
    std::optional<std::string> string(const std::string& key);
    void set(const std::string& key, nlohmann::json value);
    void remove(const std::string& key);

    Q_INVOKABLE bool boolFor(const QString& key) { return boolValue(key.toStdString()); }
    Q_INVOKABLE void setBool(const QString& key, bool value) { set(key.toStdString(), value); }
    Q_INVOKABLE QString stringFor(const QString& key);
    Q_INVOKABLE void setString(const QString& key, const QString& value) {
        set(key.toStdString(), value.toStdString());
    }
    Q_INVOKABLE void removeKey(const QString& key) { remove(key.toStdString()); }

signals:
    void changed(const QString& key);

private:
    UserDefaults() = default;
    void load();
    void save();

    std::string loadedPath_;
    nlohmann::json values_ = nlohmann::json::object();
};

} // namespace velmora
