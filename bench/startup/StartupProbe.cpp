// The app exactly as it starts, which prints "first-frame" and leaves once its main window has
// drawn its first frame.
#include <cstdio>

#include <QCoreApplication>
#include <QQuickWindow>

#include "Velmora/App/Main.h"

int main(int argc, char** argv) {
    return velmora::velmoraMain(argc, argv, [](QQuickWindow*) {
        std::printf("first-frame\n");
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
}
