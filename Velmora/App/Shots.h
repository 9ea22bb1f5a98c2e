// Screens add their own pictures to velmora-shots: a file listed in the VELMORA_SHOT_SOURCES global
// property (set_property(GLOBAL APPEND PROPERTY VELMORA_SHOT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/X.cpp))
// is compiled into the tool and registers its scenes with a static ShotScene.
#pragma once

#include <QString>

class QObject;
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
};

using ShotSceneFunction = bool (*)(ShotContext&);

// A named set of pictures; scenes run after the built-in ones, in name order.
struct ShotScene {
    ShotScene(const char* name, ShotSceneFunction run);
};

} // namespace velmora
