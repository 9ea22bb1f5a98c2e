/*
 * Generates a photo set whose true grouping is known in advance. renderScene paints a seeded
 * landscape with camera drift per frame and sensor grain, and greyed reduces it to luminance.
 * writePhotoFixture saves each shot's original, its same-picture variants and its burst frames,
 * and records the shot and frame of every file. The PhotoFixture queries then derive the expected
 * pairs and groups from those two numbers alone. setCaptureDate stamps JPEGs so that they fall
 * into predictable time clusters.
 */
#include "tests/Duplicates/PhotoFixtures.h"

#include <ctime>
#include <random>

#include <QDir>
#include <QPainter>
#include <exiv2/exiv2.hpp>

namespace velmora::test {

QImage renderScene(unsigned seed, int frame, int width, int height) {
    // This generator is seeded from seed alone, never from frame, and every draw below happens in
    // the same order at any frame. So one seed gives the same sky, ground and objects in every
    // frame, and the frame only scales the offsets.
    std::mt19937 rng(seed * 7919u + 17u);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    // The camera moves by a few per cent per frame; the scene is drawn larger and cut.
    const double shiftX = frame * 0.025 * width, shiftY = frame * 0.012 * height;
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Moving the painter left and up slides the view across the scene: at frame 2 and width 800,
    // shiftX is 2 × 0.025 × 800 = 40 pixels. The fills below are 1.5 times as wide and reach 1.2
    // times the height, so the shifted view stays covered.
    p.translate(-shiftX, -shiftY);
    const double horizon = uni(0.35, 0.65) * height;
    QLinearGradient sky(0, 0, 0, horizon);
    sky.setColorAt(0, QColor::fromHsvF(uni(0.52, 0.66), uni(0.3, 0.8), uni(0.6, 1.0)));
    sky.setColorAt(1, QColor::fromHsvF(uni(0.0, 0.15), uni(0.1, 0.5), uni(0.7, 1.0)));
    p.fillRect(QRectF(0, 0, width * 1.5, horizon), sky);
    QLinearGradient ground(0, horizon, 0, height * 1.2);
    ground.setColorAt(0, QColor::fromHsvF(uni(0.15, 0.4), uni(0.3, 0.9), uni(0.3, 0.7)));
    ground.setColorAt(1, QColor::fromHsvF(uni(0.05, 0.35), uni(0.3, 0.9), uni(0.1, 0.4)));
    p.fillRect(QRectF(0, horizon, width * 1.5, height * 1.2), ground);
    // uni(0, 6) lies in [0, 6), so truncating it gives 0 to 5, and a scene has 5 to 10 objects.
    const int objects = 5 + int(uni(0, 6));
    for (int i = 0; i < objects; ++i) {
        QColor c = QColor::fromHsvF(uni(0, 1), uni(0.3, 1), uni(0.2, 1));
        const double w = uni(0.06, 0.3) * width, h = uni(0.06, 0.3) * height;
        // The drift factor is drawn even at frame 0, where it is multiplied away, which keeps the
        // draw sequence the same in every frame.
        const double x = uni(0, 1.1) * width + frame * uni(-0.015, 0.015) * width;
        const double y = uni(0.1, 1.0) * height + frame * uni(-0.015, 0.015) * height;
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        if (uni(0, 1) < 0.5)
            p.drawEllipse(QRectF(x, y, w, h));
        else
            p.drawRect(QRectF(x, y, w, h));
    }
    p.end();
    // Grain, different in every frame, as a sensor gives.
    std::mt19937 grain(seed * 31u + unsigned(frame) * 1013u + 5u);
    // Unlike the scene seed, this seed includes the frame, so burst frames differ from the
    // original in grain as well as in motion.
    std::uniform_int_distribution<int> noise(-9, 9);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            int n = noise(grain);
            // One noise value in [-9, 9] is added to all three channels, so the grain changes
            // brightness without tinting; the clamp keeps each channel in 0..255.
            line[x] = qRgb(std::clamp(qRed(line[x]) + n, 0, 255), std::clamp(qGreen(line[x]) + n, 0, 255),
                           std::clamp(qBlue(line[x]) + n, 0, 255));
        }
    }
    return image;
}

QImage greyed(const QImage& picture) {
    QImage out = picture.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            // Integer weights summing to 1000, with 500 added so the division rounds to nearest:
            // pure red (255, 0, 0) gives (76245 + 500) / 1000 = 76.
            const int l = (299 * qRed(line[x]) + 587 * qGreen(line[x]) + 114 * qBlue(line[x]) + 500) / 1000;
            line[x] = qRgb(l, l, l);
        }
    }
    return out;
}

bool setCaptureDate(const std::string& path, int64_t seconds) {
    try {
        auto image = Exiv2::ImageFactory::open(path);
        if (!image.get()) return false;
        image->readMetadata();
        std::time_t t = std::time_t(seconds);
        std::tm tm{};
        // The date is taken in local time; 32 bytes hold its 19 characters.
        localtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm);
        image->exifData()["Exif.Photo.DateTimeOriginal"] = std::string(text);
        image->writeMetadata();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
// Ordering the two paths makes (a, b) and (b, a) the same set element, so the results do not
// depend on the order of the photos.
std::pair<std::string, std::string> sortedPair(const std::string& a, const std::string& b) {
    return a < b ? std::pair(a, b) : std::pair(b, a);
}
} // namespace

// Each unordered pair is visited once. An equal shot and frame means variants of one picture, so
// burst frames never pair with the original here.
std::set<std::pair<std::string, std::string>> PhotoFixture::samePairs() const {
    std::set<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < photos.size(); ++i)
        for (size_t j = i + 1; j < photos.size(); ++j)
            if (photos[i].shot == photos[j].shot && photos[i].frame == photos[j].frame)
                out.insert(sortedPair(photos[i].path, photos[j].path));
    return out;
}

std::set<std::pair<std::string, std::string>> PhotoFixture::relatedPairs() const {
    std::set<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < photos.size(); ++i)
        for (size_t j = i + 1; j < photos.size(); ++j)
            if (photos[i].shot == photos[j].shot) out.insert(sortedPair(photos[i].path, photos[j].path));
    return out;
}

namespace {
// The photos sharing a key, as sorted paths; keys with one photo left out.
template <typename Key>
std::set<std::set<std::string>> groupsBy(const std::vector<PhotoFixture::Photo>& photos, Key key) {
    // decltype does not evaluate key(photos.front()), so an empty list is allowed; it only fixes
    // the map's key type.
    std::map<decltype(key(photos.front())), std::set<std::string>> byKey;
    for (const auto& p : photos) byKey[key(p)].insert(p.path);
    std::set<std::set<std::string>> out;
    // Keys held by a single photo, such as each loner's original, produce no group.
    for (auto& [k, paths] : byKey)
        if (paths.size() >= 2) out.insert(paths);
    return out;
}
} // namespace

std::set<std::set<std::string>> PhotoFixture::expectedGroups() const {
    return groupsBy(photos, [](const Photo& p) { return p.shot; });
}

std::set<std::set<std::string>> PhotoFixture::samePictureGroups() const {
    return groupsBy(photos, [](const Photo& p) { return std::pair(p.shot, p.frame); });
}

PhotoFixture writePhotoFixture(const std::string& folder, const PhotoFixtureOptions& o) {
    PhotoFixture fixture;
    QDir().mkpath(QString::fromStdString(folder));
    // Every file of a shot's frame 0 shares this time, each burst frame adds one second, and each
    // shot then adds shotGap. With base B and the defaults, shot 0 is B, its bursts are B+1 and
    // B+2, and shot 1 starts at B+62.
    int64_t when = o.baseTime;
    auto save = [&](const QImage& image, int shot, int frame, const std::string& variant, const char* format,
                    int quality) {
        const std::string ext = std::string(format) == "PNG" ? ".png" : ".jpg";
        const std::string path =
            folder + "/shot" + std::to_string(shot) + "-f" + std::to_string(frame) + "-" + variant + ext;
        image.save(QString::fromStdString(path), format, quality);
        if (ext == ".jpg" && o.baseTime != 0) setCaptureDate(path, when);
        fixture.photos.push_back({path, shot, frame, variant});
    };
    // Loners take the indices after the regular shots.
    const int shots = o.shots + o.loners;
    for (int shot = 0; shot < shots; ++shot) {
        // Shot n always uses seed 1000 + n, so a shot renders the same in every fixture of the
        // same size.
        const unsigned seed = 1000u + unsigned(shot);
        const bool loner = shot >= o.shots;
        auto scene = [&](int frame) {
            const QImage picture = renderScene(seed, frame, o.width, o.height);
            return o.grey ? greyed(picture) : picture;
        };
        const QImage original = scene(0);
        save(original, shot, 0, "original", "JPEG", 92);
        // Loners get only their original, so they fall out of every expected group. With the
        // defaults a regular shot writes six frame-0 files plus two burst frames: 6 × 8 + 4 = 52
        // photos.
        if (!loner && o.variants) {
            save(original, shot, 0, "q60", "JPEG", 60);
            save(original.scaled(o.width / 2, o.height / 2, Qt::KeepAspectRatio, Qt::SmoothTransformation), shot, 0,
                 "half", "JPEG", 85);
            // Crops 3 % from each side: at 800 × 600 that is 24 and 18 pixels, leaving 752 × 564.
            const int cx = o.width * 3 / 100, cy = o.height * 3 / 100;
            save(original.copy(cx, cy, o.width - 2 * cx, o.height - 2 * cy), shot, 0, "crop", "JPEG", 90);
            QImage bright = original;
            // Each channel is scaled by 1.15 in integers and capped at 255: 200 becomes 230, and
            // 240 would give 276 and stays 255.
            for (int y = 0; y < bright.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(bright.scanLine(y));
                for (int x = 0; x < bright.width(); ++x)
                    line[x] = qRgb(std::min(255, qRed(line[x]) * 115 / 100), std::min(255, qGreen(line[x]) * 115 / 100),
                                   std::min(255, qBlue(line[x]) * 115 / 100));
            }
            save(bright, shot, 0, "bright", "JPEG", 90);
            // Quality -1 leaves the PNG writer at its default.
            save(original, shot, 0, "png", "PNG", -1);
        }
        if (!loner)
            for (int frame = 1; frame <= o.burstFrames; ++frame) {
                when += 1;
                save(scene(frame), shot, frame, "burst", "JPEG", 92);
            }
        when += o.shotGap;
    }
    return fixture;
}

} // namespace velmora::test
