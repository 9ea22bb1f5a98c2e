#pragma once
#include <functional>

class QQuickWindow;

namespace velmora {

// The app's entry: the application object, the models, the main window, the event loop.
// `onFirstFrame` (benchmarks) is called once the main window has drawn its first frame.
int velmoraMain(int argc, char** argv, std::function<void(QQuickWindow*)> onFirstFrame = {});

} // namespace velmora
