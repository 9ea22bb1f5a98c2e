/*
 * Keeps the defaults as one JSON object in memory. Every read and write first calls load(), which
 * re-reads the file only when the config path differs from the one last loaded. Writes compare
 * against the stored value, save the whole object, and then emit changed with the key, so
 * listeners run after the file already holds the new value.
 */
#include "Velmora/Shell/UserDefaults.h"

#include <QJSEngine>

#include "platform/Json.h"
#include "platform/Places.h"

namespace velmora {

UserDefaults& UserDefaults::standard() {
    static UserDefaults* defaults = new UserDefaults;
    // This runs on every call, but load() returns at once unless the path has moved, so a repeat
    // call costs one path build.
    defaults->load();
    return *defaults;
}

UserDefaults* UserDefaults::create(QQmlEngine*, QJSEngine*) {
    UserDefaults* defaults = &standard();
    // C++ ownership stops the QML engine from deleting the process-wide instance it is handed.
    QJSEngine::setObjectOwnership(defaults, QJSEngine::CppOwnership);
    return defaults;
}

std::string UserDefaults::filePath() { return places::joinPath(places::configDirectory(), "defaults.json"); }

void UserDefaults::load() {
    std::string path = filePath();
    if (path == loadedPath_) return;
    loadedPath_ = path;
    auto loaded = json::loadStateFile<nlohmann::json>(path, [](const nlohmann::json& j) {
        if (!j.is_object()) throw std::runtime_error("not an object");
        return j;
    });
    // When nothing valid comes back, including a file whose top level is not an object, the
    // defaults start as an empty object.
    values_ = loaded.value.value_or(nlohmann::json::object());
}

void UserDefaults::save() { json::saveStateFile(loadedPath_, values_); }

nlohmann::json UserDefaults::dictionaryRepresentation() {
    load();
    return values_;
}

std::optional<nlohmann::json> UserDefaults::value(const std::string& key) {
    load();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

bool UserDefaults::boolValue(const std::string& key) {
    auto v = value(key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> UserDefaults::string(const std::string& key) {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

QString UserDefaults::stringFor(const QString& key) {
    auto s = string(key.toStdString());
    return s ? QString::fromStdString(*s) : QString();
}

void UserDefaults::set(const std::string& key, nlohmann::json value) {
    load();
    auto it = values_.find(key);
    // An equal value is a no-op: nothing is written and no signal is sent.
    if (it != values_.end() && *it == value) return;
    values_[key] = std::move(value);
    save();
    emit changed(QString::fromStdString(key));
}

void UserDefaults::remove(const std::string& key) {
    load();
    if (values_.erase(key) == 0) return;
    save();
    emit changed(QString::fromStdString(key));
}

} // namespace velmora
