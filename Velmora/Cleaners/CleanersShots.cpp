// Pictures of the browser privacy, web extensions and chat sweep screens for velmora-shots, over a
// home with two browsers, their extensions and chat caches (removed again afterwards).
#include <filesystem>

#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>

#include "Velmora/App/AppState.h"
#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/Cleaners/CleanerModels.h"
#include "Velmora/Scan/RunningMonitor.h"
#include "Velmora/Scan/ScanSession.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

using namespace velmora;

namespace {

// Writes a file of `size` 'x' bytes, so the scanners measure real allocated space.
void put(const std::string& path, size_t size) { ShotContext::put(path, std::string(size, 'x')); }

// Creates a versioned subfolder holding a small manifest.json with the name and version, plus a
// background.js of the given size.
void extension(const std::string& folder, const std::string& name, const std::string& version, size_t size) {
    ShotContext::put(folder + "/" + version + "_0/manifest.json",
                     "{\"name\":\"" + name + "\",\"version\":\"" + version + "\"}");
    put(folder + "/" + version + "_0/background.js", size);
}

// Builds a fake Library under the real home folder: two browsers' profile files, caches and
// extensions, and caches for three chat applications.
void makeData(const std::string& home) {
    const std::string lib = home + "/Library", chrome = lib + "/Application Support/Google/Chrome/";
    put(chrome + "Default/History", 6'400'000);
    put(chrome + "Default/Cookies", 1'100'000);
    put(chrome + "Default/Web Data", 900'000);
    put(chrome + "Profile 1/History", 2'300'000);
    put(chrome + "Default/GPUCache/data_1", 4'200'000);
    put(lib + "/Caches/Google/Chrome/Default/Cache/f", 182'000'000);
    const std::string ff = lib + "/Application Support/Firefox/Profiles/x7q2.default-release/";
    put(ff + "places.sqlite", 10'400'000);
    put(ff + "favicons.sqlite", 5'200'000);
    put(ff + "cookies.sqlite", 524'000);
    put(lib + "/Caches/Firefox/Profiles/x7q2.default-release/cache2/e", 96'000'000);
    extension(chrome + "Default/Extensions/cjpalhdlnbpafiamejdnhcphjbkeiagm", "uBlock Origin", "1.58.0", 3'900'000);
    extension(chrome + "Default/Extensions/nngceckbapebfimnlniiiahkandclblb", "Bitwarden Password Manager", "2024.6.3",
              11'800'000);
    extension(chrome + "Profile 1/Extensions/aapbdbdomjkkjkaonfhkkikfgjllcleb", "Google Translate", "2.0.13",
              1'400'000);
    // The second browser's extensions are archive files named by id; extensions.json below
    // supplies their display names.
    put(ff + "extensions/{446900e4-71c2-419f-a6a7-df9c091e268b}.xpi", 7'300'000);
    put(ff + "extensions/languagetool-webextension@languagetool.org.xpi", 4'600'000);
    ShotContext::put(
        ff + "extensions.json",
        "{\"addons\":[{\"id\":\"{446900e4-71c2-419f-a6a7-df9c091e268b}\",\"defaultLocale\":{\"name\":\"Bitwarden\"}},"
        "{\"id\":\"languagetool-webextension@languagetool.org\",\"defaultLocale\":{\"name\":\"LanguageTool\"}}]}");
    put(lib + "/Application Support/Slack/Cache/Cache_Data/a", 142'000'000);
    put(lib + "/Application Support/Slack/Service Worker/CacheStorage/b", 38'000'000);
    put(lib + "/Application Support/discord/Cache/Cache_Data/a", 61'000'000);
    put(lib + "/Application Support/discord/Code Cache/js/b", 9'700'000);
    put(lib + "/Application Support/Signal/GPUCache/c", 2'100'000);
}

// Deletes only the top folders makeData created. Errors go into ec and are ignored, so a missing
// folder does not stop the loop.
void removeData(const std::string& home) {
    std::error_code ec;
    for (const char* p : {"Library/Application Support/Google", "Library/Application Support/Firefox",
                          "Library/Caches/Google", "Library/Caches/Firefox", "Library/Application Support/Slack",
                          "Library/Application Support/discord", "Library/Application Support/Signal"})
        std::filesystem::remove_all(home + "/" + p, ec);
}

// Returns false as soon as a screen, model or session can't be found; otherwise ok records whether
// each picture saved.
bool run(ShotContext& ctx) {
    const std::string home = places::realHomeDirectory();
    makeData(home);
    QQuickWindow* window = ctx.openMainWindow();
    if (!window) return false;
    AppState& state = ctx.app.appState();
    bool ok = true;

    state.setSelection(Destination::browsers);
    ctx.settle(300);
    QObject* browsers = ShotContext::screenOf(window, "browsers");
    auto* model = browsers ? qvariant_cast<BrowserPrivacyModel*>(browsers->property("model")) : nullptr;
    auto* session = browsers ? qvariant_cast<ScanSession*>(browsers->property("session")) : nullptr;
    if (!model || !session) return false;
    // Sensitive categories are shown so the ticked autofill entry appears in the picture.
    model->setShowSensitive(true);
    for (auto* c : {"history", "cookies", "cache"}) model->toggleCategory("com.google.Chrome", c);
    model->toggleCategory("com.google.Chrome", "autofill");
    model->toggleCategory("org.mozilla.firefox", "history");
    model->toggleCategory("org.mozilla.firefox", "cache");
    ok &= ctx.save(window, "browsers.png");

    // Results with Firefox "running": a stand-in program in a folder the monitor watches.
    const std::string programs = home + "/.local/share/velmora-shots-browser";
    fileops::createDirectories(programs);
    std::error_code ec;
    std::filesystem::copy_file("/bin/sleep", programs + "/firefox", std::filesystem::copy_options::overwrite_existing,
                               ec);
    state.running().addPrograms({{programs, "org.mozilla.firefox"}});
    QProcess firefox;
    // The argument of 600 seconds keeps the process alive past the collection; it is killed after
    // the picture.
    firefox.start(QString::fromStdString(programs + "/firefox"), {"600"});
    firefox.waitForStarted();
    // The refresh lets the monitor see the new process before the collection asks which browsers
    // run.
    state.running().refresh();
    model->startCollection();
    // Waits for the results phase with at least one item ticked.
    ShotContext::waitFor([&] { return session->phaseName() == "results" && session->selectedCount() > 0; });
    ok &= ctx.save(window, "browsers-results.png");
    firefox.kill();
    firefox.waitForFinished();
    std::filesystem::remove_all(programs, ec);
    // Refreshed after the kill, so the monitor no longer lists the process.
    state.running().refresh();
    session->reset();

    state.setSelection(Destination::webExtensions);
    ctx.settle(200);
    QObject* extensions = ShotContext::screenOf(window, "webExtensions");
    auto* extModel = extensions ? qvariant_cast<WebExtensionsModel*>(extensions->property("model")) : nullptr;
    if (!extModel) return false;
    // The extensions screen loads off the main thread, so the picture waits for loaded.
    ShotContext::waitFor([&] { return extModel->loaded(); });
    ok &= ctx.save(window, "extensions.png");

    state.setSelection(Destination::chats);
    ctx.settle(200);
    QObject* chats = ShotContext::screenOf(window, "chats");
    auto* chatSession = chats ? qvariant_cast<ScanSession*>(chats->property("session")) : nullptr;
    if (!chatSession) return false;
    ok &= ctx.save(window, "chat-apps-start.png");
    // Invoked by name on the QML screen object rather than on a C++ model.
    QMetaObject::invokeMethod(chats, "startScan");
    ShotContext::waitFor([&] { return chatSession->phaseName() == "results"; });
    ok &= ctx.save(window, "chat-apps.png");
    chatSession->reset();

    // Leaves the dashboard selected, closes the window, then deletes what makeData created.
    state.setSelection(Destination::dashboard);
    ctx.closeMainWindow();
    removeData(home);
    return ok;
}

} // namespace

// A static object built at program start that pairs the scene name "cleaners" with run.
static ShotScene scene("cleaners", run);
