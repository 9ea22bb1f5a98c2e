// Pictures of the Duplicates section: start card, progress mid-scan, sets, confirmation, vault,
// photo review and photo confirmation, over a generated tree in the throw-away home.
#include <cstdio>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>

#include "Velmora/App/AppState.h"
#include "Velmora/App/Shots.h"
#include "Velmora/App/VelmoraApp.h"
#include "Velmora/DuplicatesScreens/DuplicatesController.h"
#include "Velmora/DuplicatesScreens/ScanReactor.h"
#include "platform/Places.h"

using namespace velmora;

namespace {

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

QQuickItem* findIn(QQuickWindow* w, const QString& name) { return findItem(w->contentItem(), name); }

bool waitFor(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

DuplicatesController* controllerOf(QQuickWindow* window) {
    auto* loader = findIn(window, QStringLiteral("screen-duplicates"));
    auto* screen = loader ? loader->property("item").value<QObject*>() : nullptr;
    return screen ? qobject_cast<DuplicatesController*>(screen->property("controller").value<QObject*>()) : nullptr;
}

void press(QQuickItem* item) {
    if (!item) return;
    QMetaObject::invokeMethod(item, "clicked");
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}

// A small tree of exact copies under the home's Documents folder.
QString makeCopies() {
    const QString root = QString::fromStdString(places::realHomeDirectory()) + "/Projects/Shots";
    const char* names[] = {"Quarterly report.pdf", "Holiday video.mp4", "Backup archive.zip", "Thesis draft.docx"};
    int n = 0;
    for (const char* name : names) {
        QByteArray bytes(40000 * (n + 1) * (n + 1), char('a' + n));
        writeFile(root + "/" + name, bytes);
        writeFile(root + "/Old copies/" + name, bytes);
        if (n % 2 == 0) writeFile(root + "/Downloads again/" + name, bytes);
        ++n;
    }
    return root;
}

// A few generated photos: originals, re-saves, a smaller copy and (for two shots) near frames.
struct ShotPhotos {
    static void write(const QString& folder) {
        QDir().mkpath(folder);
        const char* names[] = {"Harbour", "Meadow", "Old town"};
        for (int shot = 0; shot < 3; ++shot) {
            auto scene = [&](int frame, int w, int h) {
                QImage image(w, h, QImage::Format_RGB32);
                QPainter p(&image);
                p.setRenderHint(QPainter::Antialiasing);
                QLinearGradient sky(0, 0, 0, h);
                sky.setColorAt(0, QColor::fromHsv(200 + shot * 40, 120, 230));
                sky.setColorAt(0.55, QColor::fromHsv(30 + shot * 20, 90, 240));
                sky.setColorAt(0.56, QColor::fromHsv(100 + shot * 30, 140, 120));
                sky.setColorAt(1, QColor::fromHsv(90 + shot * 30, 160, 60));
                p.fillRect(image.rect(), sky);
                p.setPen(Qt::NoPen);
                for (int i = 0; i < 6; ++i) {
                    p.setBrush(QColor::fromHsv((shot * 70 + i * 50) % 360, 160, 200));
                    const double x = (0.1 + 0.15 * i + 0.01 * frame) * w, y = (0.45 + 0.07 * (i % 3)) * h;
                    p.drawEllipse(QRectF(x, y, 0.12 * w, 0.18 * h));
                }
                p.setBrush(QColor(255, 240, 180));
                p.drawEllipse(QRectF((0.7 + 0.01 * frame) * w, 0.12 * h, 0.1 * w, 0.1 * w));
                return image;
            };
            const QString base = folder + "/" + names[shot];
            scene(0, 1600, 1200).save(base + ".jpg", "JPEG", 92);
            scene(0, 1600, 1200).save(base + " (edited).png", "PNG");
            scene(0, 800, 600).save(base + " small.jpg", "JPEG", 80);
            // A near frame of the later shots: those sets only look alike.
            if (shot > 0) scene(1, 1600, 1200).save(base + " 2.jpg", "JPEG", 92);
        }
    }
};

bool duplicatesScene(ShotContext& ctx) {
    const QString home = QString::fromStdString(places::realHomeDirectory());
    const QString copies = makeCopies();
    QQuickWindow* window = ctx.openMainWindow();
    if (!window) return false;
    ctx.app.appState().setSelection(Destination::duplicates);
    ctx.settle(200);
    auto* ctl = controllerOf(window);
    if (!ctl) {
        std::fprintf(stderr, "velmora-shots: no duplicates screen\n");
        return false;
    }
    ctl->setTab(QStringLiteral("files"));
    bool ok = ctx.save(window, QStringLiteral("duplicates-hero.png"));

    // Mid-scan: a telemetry picture frozen in the compare stage.
    ScanTelemetry t;
    t.stage = DuplicateStage::prehash;
    t.stageFraction = 0.46;
    t.overallFraction = 0.58;
    t.filesIndexed = 48213;
    t.bytesIndexed = 61'204'000'000;
    t.directoriesRead = 5120;
    t.candidates = 3140;
    t.bytesRead = 1'940'000'000;
    t.groupsConfirmed = 212;
    t.reclaimableBytes = 8'400'000'000;
    t.prunedByCache = 890;
    t.bytesPerSecond = 310'000'000;
    t.filesPerSecond = 9000;
    t.elapsed = 74.2;
    int32_t hist[] = {0,    0,    0,    0,    0,    0,   0,   0,   0,   0,  0,  0, 9000, 12000, 15000, 11000,
                      8000, 6000, 4000, 2200, 1400, 800, 500, 260, 120, 60, 20, 8, 3,    1,     0,     0};
    std::copy(std::begin(hist), std::end(hist), t.sizeHistogram.begin());
    for (int i = 0; i < 20; ++i)
        t.discoveries.push_back({uint64_t(i + 1), 13 + (i * 7) % 12, 1 + i % 4, 0, 74.0 + i * 0.01});
    ctl->setRoots({copies});
    ctl->setPictureTelemetry(t);
    ctl->scan()->setPhase({DuplicateScan::Phase::scanning});
    ctx.settle(100);
    if (auto* reactor = qobject_cast<ScanReactor*>(findIn(window, QStringLiteral("scanReactor"))))
        reactor->setRunning(false); // a still frame
    ok &= ctx.save(window, QStringLiteral("duplicates-progress.png"));

    ctl->setPictureTelemetry(std::nullopt);
    ctl->scan()->setPhase({DuplicateScan::Phase::idle});
    ctl->scan()->start();
    waitFor([&] { return ctl->scan()->phase().kind == DuplicateScan::Phase::results; });
    ctx.settle(200);
    ctl->scan()->selectExtras();
    ctx.settle(150);
    ok &= ctx.save(window, QStringLiteral("duplicates-groups.png"));

    press(findIn(window, QStringLiteral("moveToVault")));
    ctx.settle(300);
    ok &= ctx.save(window, QStringLiteral("duplicates-vault-confirm.png"));
    press(findIn(window, QStringLiteral("confirmMove")));
    waitFor([&] { return !ctl->isBusy(); });
    ctl->setTab(QStringLiteral("vault"));
    ctx.settle(100);
    ctl->verifyVault();
    waitFor([&] { return !ctl->isBusy(); });
    ctx.settle(100);
    auto batches = ctl->vaultBatches();
    if (!batches.isEmpty()) ctl->toggleBatch(batches.front().toMap().value("id").toString());
    ctx.settle(200);
    ok &= ctx.save(window, QStringLiteral("duplicates-vault.png"));

    // Similar photos: generated shots with re-saves and near frames.
    const QString pictures = QString::fromStdString(places::realHomeDirectory()) + "/Pictures/Shots";
    ShotPhotos::write(pictures);
    ctl->setRoots({pictures});
    ctl->photos()->setMinimumSize(1);
    ctl->setTab(QStringLiteral("photos"));
    ctl->startPhotos();
    waitFor([&] { return ctl->photos()->phase() == PhotoScan::results; });
    ctx.settle(600); // thumbnails load in the background
    // One extra ticked in the set shown first; for the sheet, one in each set that looks alike too.
    auto tickFirstExtra = [&](const PhotoGroup& g) {
        for (const auto& m : g.members)
            if (m.id != g.suggestedKeeperID) {
                ctl->togglePhoto(QString::fromStdString(m.id.toString()));
                return;
            }
    };
    const auto same = ctl->photos()->sameImageGroups();
    if (!same.empty()) tickFirstExtra(same.front());
    ctx.settle(600);
    ok &= ctx.save(window, QStringLiteral("photos-review.png"));
    for (const auto& g : ctl->photos()->similarGroups()) tickFirstExtra(g);
    ctx.settle(100);
    press(findIn(window, QStringLiteral("photoMoveToVault")));
    ctx.settle(800);
    ok &= ctx.save(window, QStringLiteral("photos-confirm.png"));
    ctx.closeMainWindow();
    return ok;
}

} // namespace

static ShotScene scene("duplicates", duplicatesScene);
