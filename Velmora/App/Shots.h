// Screens add their own pictures to velmora-shots: a file listed in the VELMORA_SHOT_SOURCES global
// property (set_property(GLOBAL APPEND PROPERTY VELMORA_SHOT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/X.cpp))
// is compiled into the tool and registers its scenes with a static ShotScene.
#pragma once

#include <functional>
#include <string>

#include <QString>

class QObject;
class QQuickItem;
class QQuickWindow;

namespace velmora {

class VelmoraApp;

struct ShotContext {
    VelmoraApp& app;
    QString outDir;
    // Processes events for a while so bindings, animations and worker results settle.
    void settle(int ms = 120) const;
    // Settles and writes the window to OUTDIR/name; false (and a message) when it cannot.
    bool save(QQuickWindow* window, const QString& name) const;
    // The main window, opened quietly (no start-up sheet); null when it cannot be made.
    QQuickWindow* openMainWindow() const;
    void closeMainWindow() const;
    // The loaded screen of a section ("maintenance") in the main window; null when none is shown.
    static QObject* screenOf(QQuickWindow* window, const QString& section);
    // The first item named `name` at or below `root`, depth first; null when there is none.
    static QQuickItem* findItem(QQuickItem* root, const QString& name);
    // Processes events until `done` holds or `ms` have passed; whether it holds.
    static bool waitFor(const std::function<bool()>& done, int ms = 15000);
    // Writes a fixture file, making its folders.
    static void put(const std::string& path, const std::string& content);
    // Writes a 256-pixel application icon (a rounded tile in `color` with `letter`), as PNG or,
    // for a ".icns" path, as an icns file; false when it cannot.
    static bool putIcon(const std::string& path, const char* color, const QString& letter);
};

using ShotSceneFunction = bool (*)(ShotContext&);

// A named set of pictures; scenes run after the built-in ones, in name order.
struct ShotScene {
    ShotScene(const char* name, ShotSceneFunction run);
};

} // namespace velmora
