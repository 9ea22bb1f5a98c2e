/*
 * Finds photos that show the same picture, or nearly the same one, and keeps their descriptors
 * between runs. record() reads a file's pixel size, capture time and RAW or Live Photo siblings.
 * timeClusters() splits the records, sorted by capture time, into runs of at least two. analyse()
 * gets a descriptor for each member, either from a DescriptorCache or from featurePrint() on
 * worker threads, and hands a cluster to formGroups() once all its members are done. describe()
 * builds the descriptor as one float vector in fixed blocks; distance(), sameDistance() and
 * centreDistance() each compare one slice of it. PhotoRun is the state the threads share under its
 * lock.
 */
#include "Velmora/Duplicates/ImageSimilarity.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <QImageReader>
#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include "Velmora/Duplicates/HashCache.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

namespace {

// Lower-case extensions only: callers match them against the result of lowerExtension().
constexpr const char* kPhotoExtensions[] = {"jpg", "jpeg", "heic", "heif", "png", "tiff", "tif", "gif", "webp", "bmp"};
// Used for isRaw and for finding a RAW file beside a picture; sibling() also tries each one in
// upper case.
constexpr const char* kRawExtensions[] = {"raw", "arw", "cr2", "cr3", "nef", "nrw", "orf",
                                          "rw2", "raf", "dng", "pef", "srw", "x3f"};
// Candidates for the video half of a Live Photo, looked for next to the still under the same base
// name.
constexpr const char* kVideoExtensions[] = {"mov", "mp4", "m4v"};
// The descriptor works on a small picture: 32 × 32 luminance for the DCT, a 4 × 4 colour grid.
constexpr int kDescriptorSource = 160;
// The picture is reduced to kDct × kDct luminance samples before the DCT, and dctBasis() keeps
// only the first kLow frequencies per axis.
constexpr int kDct = 32;
constexpr int kLow = 8;
// The whole picture keeps the 6 × 6 lowest frequencies, weighted as a Gaussian blur with σ of about
// a sixth of the picture would weigh them: a camera moved by a few per cent changes little of what
// is left.
constexpr int kWholeLow = 6;
// Sigma in frequency steps. The weight is exp(-(u² + v²) / 8): 0.88 at (1, 0), 0.29 at (2, 2) and
// about 0.002 at (5, 5).
constexpr float kBlurSigma = 2.f;
// Scales the 32 colour-grid values against the unit-length DCT part, so both blocks count in the
// distance.
constexpr float kColourWeight = 0.9f;
// The share of each colour over the whole picture: an 8 × 8 histogram of the two opponent
// channels over ±0.5 (values beyond fall in the outer bins), square roots of the shares. Where
// things are does not matter to it, so a moved camera hardly changes it.
constexpr int kHistogramBins = 8;
constexpr float kHistogramRange = 0.5f;
constexpr float kHistogramWeight = 1.f;
// Black-and-white pictures: an 8 × 8 brightness layout and a 16-bin brightness histogram over 0 to
// twice the mean, in full where a picture has no colour, fading out as its colourfulness reaches
// kColourfulPicture.
constexpr int kLayout = 8;
// The brightness block is multiplied by these weights and by the greyness factor from describe(),
// so it adds nothing for a colourful picture.
constexpr float kLayoutWeight = 0.6f;
constexpr int kLuminanceBins = 16;
constexpr float kLuminanceRange = 2.f;
constexpr float kLuminanceWeight = 1.8f;
// Colourfulness at which the greyness factor reaches 0. A value of 0.025 gives a factor of 0.5.
constexpr float kColourfulPicture = 0.05f;
// The middle halves compared: the same share of each picture, and one a little smaller against the
// other's, which is where a picture cropped by up to a few per cent on each side finds its match.
constexpr double kCentreShares[] = {0.5, 0.47};

// Expects an extension already lowered by lowerExtension().
bool isHeif(const std::string& ext) { return ext == "heic" || ext == "heif"; }

// orientation stays 1 when the tag is missing or unreadable; captured stays empty without a
// DateTimeOriginal tag.
struct Exif {
    std::optional<int64_t> captured;
    int orientation = 1;
};

// "yyyy:MM:dd HH:mm:ss" in the local time zone.
std::optional<int64_t> parseExifDate(const std::string& text) {
    std::tm tm{};
    // strptime fills the fields of tm; a null result means the text did not match the pattern, and
    // the date is then treated as absent.
    if (::strptime(text.c_str(), "%Y:%m:%d %H:%M:%S", &tm) == nullptr) return std::nullopt;
    // -1 lets mktime work out whether daylight saving applied on that date, so summer and winter
    // shots both map to the right local instant.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime answers -1 for a time it cannot represent.
    if (t == -1) return std::nullopt;
    return int64_t(t);
}

// Any exception from Exiv2, such as an unsupported or damaged file, ends in the defaults rather
// than failing the scan.
Exif readExif(const std::string& path) {
    Exif out;
    try {
        auto image = Exiv2::ImageFactory::open(path);
        if (!image.get()) return out;
        image->readMetadata();
        const auto& data = image->exifData();
        auto date = data.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
        if (date != data.end()) out.captured = parseExifDate(date->toString());
        auto orientation = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (orientation != data.end() && orientation->count() > 0) out.orientation = int(orientation->toLong());
    } catch (const std::exception&) {}
    return out;
}

int64_t birthSeconds(const std::string& path) {
    struct statx sx {};
    // Birth time only when the file system reports it (STATX_BTIME set in stx_mask).
    // AT_SYMLINK_NOFOLLOW gives the link's own time, not its target's.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return int64_t(sx.stx_btime.tv_sec);
    // 0 stands for no birth time; such pictures all sort to the start in timeClusters().
    return 0;
}

// A HEIF file's primary picture, decoded whole, then scaled (HEIF orientation is applied by libheif).
QImage decodeHeif(const std::string& path, int maxSide, QSize* sizeOnly) {
    // Context, handle and image are each released on every path below. The context is freed last
    // because the handle comes from it.
    heif_context* ctx = heif_context_alloc();
    QImage out;
    heif_image_handle* handle = nullptr;
    if (heif_context_read_from_file(ctx, path.c_str(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
        // With sizeOnly the picture is not decoded at all. Only the primary picture's width and
        // height are read, and the returned image stays null.
        if (sizeOnly) {
            *sizeOnly = QSize(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
        } else {
            heif_image* img = nullptr;
            if (heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
                heif_error_Ok) {
                int stride = 0;
                const uint8_t* data = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
                int w = heif_image_get_width(img, heif_channel_interleaved);
                int h = heif_image_get_height(img, heif_channel_interleaved);
                if (data && w > 0 && h > 0) {
                    // This QImage wraps libheif's buffer without copying. The scaled() or copy()
                    // result must own its pixels before heif_image_release frees the buffer.
                    QImage whole(data, w, h, stride, QImage::Format_RGB888);
                    out = std::max(w, h) > maxSide
                              ? whole.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                              : whole.copy();
                }
                heif_image_release(img);
            }
        }
        heif_image_handle_release(handle);
    }
    heif_context_free(ctx);
    return out;
}

// The DCT-II basis for one axis: cos(pi (2x + 1) u / 2N), for the low frequencies only.
const std::array<std::array<float, kDct>, kLow>& dctBasis() {
    // Built once on first call; C++ initialises a function-local static only once, even when
    // worker threads reach it together.
    static const auto basis = [] {
        std::array<std::array<float, kDct>, kLow> b{};
        for (int u = 0; u < kLow; ++u)
            for (int x = 0; x < kDct; ++x)
                b[size_t(u)][size_t(x)] = float(std::cos(M_PI * (2 * x + 1) * u / (2.0 * kDct)));
        return b;
    }();
    return basis;
}

} // namespace

// The members other than the suggested keeper, in group order: the files offered for removal.
std::vector<PhotoRecord> PhotoGroup::extras() const {
    std::vector<PhotoRecord> out;
    for (const auto& m : members)
        if (m.id != suggestedKeeperID) out.push_back(m);
    return out;
}

// Adds reclaimable, not size, over the non-keepers; this is what ranksBefore() orders groups by.
int64_t PhotoGroup::extrasReclaimable() const {
    int64_t sum = 0;
    for (const auto& m : members)
        if (m.id != suggestedKeeperID) sum += m.reclaimable;
    return sum;
}

// At most one note, chosen in this order: a likely burst (five or more similar members), a RAW
// original, a Live Photo, then unequal pixel counts. The last one applies only to sameImage
// groups.
std::optional<std::string> PhotoGroup::note() const {
    if (members.size() >= 5 && match == ImageMatch::similar)
        return "These are close but not identical — most likely frames from one burst rather than copies of one "
               "picture. Look before removing any.";
    for (const auto& m : members)
        if (m.rawSibling || m.isRaw)
            return "A RAW original sits beside one of these. RAW and JPEG of the same shot are usually both worth "
                   "keeping — the RAW is the editable one.";
    for (const auto& m : members)
        if (m.livePhotoVideo)
            return "Live Photo. The still and its video are one item; removing the still leaves the video orphaned.";
    if (match == ImageMatch::similar) return std::nullopt;
    for (const auto& m : members)
        if (int64_t(m.pixelWidth) * m.pixelHeight != int64_t(members[0].pixelWidth) * members[0].pixelHeight)
            return "Different resolutions — one of these may be an export or a thumbnail rather than a spare copy.";
    return std::nullopt;
}

// sameImage groups come before similar ones. Within one kind, the group that frees less comes
// first.
bool PhotoGroup::ranksBefore(const PhotoGroup& a, const PhotoGroup& b) {
    if (a.match == b.match) return a.extrasReclaimable() < b.extrasReclaimable();
    return a.match == ImageMatch::sameImage && b.match == ImageMatch::similar;
}

// Resets the shared run state under the lock. Each cluster's outstanding count starts at its
// member count, and markDone() counts it down to zero.
void PhotoRun::prepare(std::vector<std::vector<PhotoRecord>> batch) {
    std::lock_guard g(lock);
    clusters = std::move(batch);
    outstanding.clear();
    for (const auto& c : clusters) outstanding.push_back(int(c.size()));
    descriptors.clear();
}

// Expects run.lock to be held, as analyse() does. It must be called exactly once per member: the
// call that brings the count to 0 returns a copy of the cluster with the descriptors found for it.
// Unreadable members have no descriptor and are left out of the map.
std::optional<PhotoRun::Finished> PhotoRun::markDone(size_t cluster) {
    if (--outstanding[cluster] > 0) return std::nullopt;
    Finished out;
    out.first = clusters[cluster];
    for (const auto& r : out.first)
        if (auto it = descriptors.find(r.id); it != descriptors.end()) out.second.emplace(r.id, it->second);
    return out;
}

std::string ImageSimilarity::lowerExtension(const std::string& name) {
    const auto slash = name.rfind('/');
    const auto dot = name.rfind('.');
    // A dot before the last slash belongs to a folder name. "a.d/file" has no extension, while
    // "x/IMG.JPG" gives "jpg".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool ImageSimilarity::isPhotoExtension(const std::string& ext) {
    return std::any_of(std::begin(kPhotoExtensions), std::end(kPhotoExtensions),
                       [&](const char* e) { return ext == e; });
}

bool ImageSimilarity::isRawExtension(const std::string& ext) {
    return std::any_of(std::begin(kRawExtensions), std::end(kRawExtensions), [&](const char* e) { return ext == e; });
}

std::vector<const char*> ImageSimilarity::rawExtensions() {
    return {std::begin(kRawExtensions), std::end(kRawExtensions)};
}
std::vector<const char*> ImageSimilarity::videoExtensions() {
    return {std::begin(kVideoExtensions), std::end(kVideoExtensions)};
}

std::optional<std::string> ImageSimilarity::sibling(const std::string& path,
                                                    const std::vector<const char*>& extensions) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // The path without its extension. A name without one is used whole, so the candidates become
    // "name.ext".
    const std::string base =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path;
    struct stat st {};
    for (const char* ext : extensions) {
        std::string lower = base + "." + ext;
        // Skips the path itself, so a file is never its own sibling. The first candidate that
        // stat() finds wins, lower case before upper case. Example: "/p/IMG_1.JPG" tries
        // "/p/IMG_1.raw", then "/p/IMG_1.RAW", then the next extension.
        if (lower != path && ::stat(lower.c_str(), &st) == 0) return lower;
        std::string upper = base + ".";
        for (const char* c = ext; *c; ++c) upper += char(std::toupper(static_cast<unsigned char>(*c)));
        if (upper != path && ::stat(upper.c_str(), &st) == 0) return upper;
    }
    return std::nullopt;
}

std::optional<PhotoRecord> ImageSimilarity::record(const std::string& path, int64_t size, int64_t reclaimable,
                                                   uint64_t fileID, int64_t mtimeNsec, uint64_t device) {
    const std::string ext = lowerExtension(path);
    QSize pixels;
    // HEIF size comes from libheif's handle without decoding; any other format is sized by
    // QImageReader from its header.
    if (isHeif(ext)) {
        decodeHeif(path, 0, &pixels);
    } else {
        QImageReader reader(QString::fromStdString(path));
        if (!reader.canRead()) return std::nullopt;
        pixels = reader.size();
        // Orientations 5 to 8 turn the picture a quarter.
        if (reader.transformation() & QImageIOHandler::TransformationRotate90) pixels.transpose();
    }
    // No readable size means the file is not a usable picture; returning nothing keeps it out of
    // every cluster.
    if (pixels.width() < 1 || pixels.height() < 1) return std::nullopt;
    PhotoRecord r;
    r.path = path;
    r.size = size;
    r.reclaimable = reclaimable;
    r.fileID = fileID;
    r.device = device;
    r.mtimeNsec = mtimeNsec;
    r.pixelWidth = pixels.width();
    r.pixelHeight = pixels.height();
    // HEIF files are not read for Exif here, so their capture time always comes from the birth
    // time.
    auto exif = isHeif(ext) ? Exif{} : readExif(path);
    // Falls back to the file's birth time, or 0 where the file system has none.
    r.captured = exif.captured ? *exif.captured : birthSeconds(path);
    r.isRaw = isRawExtension(ext);
    r.rawSibling = sibling(path, rawExtensions());
    r.livePhotoVideo = sibling(path, videoExtensions());
    return r;
}

QImage ImageSimilarity::thumbnail(const std::string& path, int maxSide) {
    if (isHeif(lowerExtension(path))) return decodeHeif(path, maxSide, nullptr);
    QImageReader reader(QString::fromStdString(path));
    // Applies the file's orientation, so descriptors of a rotated copy and of an upright copy are
    // taken from the same view.
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (size.isValid() && std::max(size.width(), size.height()) > maxSide) {
        // JPEG decodes at a fraction of its size when asked for a smaller one.
        reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull()) return image;
    // Scales again when the reader ignored the scaled size or the size was unknown beforehand, so
    // the longer side never exceeds maxSide.
    if (std::max(image.width(), image.height()) > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

namespace {

// The `band` × `band` low frequencies of a picture's luminance DCT without the mean term
// (brightness-shift free), scaled to unit length (contrast free). To tolerate a small shift of the
// camera, they can be weighted as by a Gaussian blur: the high frequencies are what such a shift
// changes most.
std::vector<float> lowFrequencies(const QImage& rgb, int band, bool tolerateShifts) {
    // Both axes are squeezed to 32 samples whatever the aspect ratio, so a resized copy gives the
    // same samples as its source.
    const QImage small = rgb.scaled(kDct, kDct, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    std::array<std::array<float, kDct>, kDct> lum{};
    for (int y = 0; y < kDct; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(small.constScanLine(y));
        for (int x = 0; x < kDct; ++x)
            lum[size_t(y)][size_t(x)] =
                (0.299f * float(qRed(line[x])) + 0.587f * float(qGreen(line[x])) + 0.114f * float(qBlue(line[x]))) /
                255.f;
    }
    const auto& basis = dctBasis();
    // The separable DCT: first each row against the kLow x-frequencies, stored transposed as
    // rows[u][y]; the second pass then runs along y.
    std::array<std::array<float, kDct>, kLow> rows{}; // first pass along x
    for (int y = 0; y < kDct; ++y)
        for (int u = 0; u < kLow; ++u) {
            float s = 0;
            for (int x = 0; x < kDct; ++x) s += lum[size_t(y)][size_t(x)] * basis[size_t(u)][size_t(x)];
            rows[size_t(u)][size_t(y)] = s;
        }
    std::vector<float> out;
    // band² values minus the mean term: 35 for kWholeLow and 63 for kLow.
    out.reserve(size_t(band * band - 1));
    for (int v = 0; v < band; ++v)
        for (int u = 0; u < band; ++u) {
            if (u == 0 && v == 0) continue;
            float s = 0;
            for (int y = 0; y < kDct; ++y) s += rows[size_t(u)][size_t(y)] * basis[size_t(v)][size_t(y)];
            // tolerateShifts damps frequency (u, v) by the Gaussian weight given at kBlurSigma,
            // before normalising, so low frequencies dominate the unit vector.
            out.push_back(tolerateShifts ? s * std::exp(-float(u * u + v * v) / (2 * kBlurSigma * kBlurSigma)) : s);
        }
    float norm = 0;
    for (float f : out) norm += f * f;
    norm = std::sqrt(norm);
    // A flat picture has no energy left once the mean is dropped; it gets all zeros rather than a
    // division by almost nothing.
    for (float& f : out) f = norm > 1e-6f ? f / norm : 0.f;
    return out;
}

// The opponent-colour histogram, each pixel shared between its four nearest bins.
std::vector<float> colourHistogram(const QImage& rgb) {
    constexpr int bins = kHistogramBins;
    std::array<float, bins * bins> counts{};
    // Maps -0.5 to bin 0 and +0.5 to bin 7 (scale 7). Values beyond are clamped to the ends.
    const float scale = float(bins - 1) / (2 * kHistogramRange);
    auto position = [&](float value) {
        const float at = std::clamp((value + kHistogramRange) * scale, 0.f, float(bins - 1));
        // low is capped at bins - 2 so low + 1 is still a bin. Example: value 0.1 gives at = 4.2,
        // so 0.8 goes to bin 4 and 0.2 to bin 5. At 7.0 the full weight goes to bin 7.
        const int low = std::min(int(at), bins - 2);
        return std::pair(low, at - float(low));
    };
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            const float r = float(qRed(line[x])), g = float(qGreen(line[x])), b = float(qBlue(line[x]));
            // The 24 keeps the divisor above zero for black pixels and stops the ratios of very
            // dark pixels from jumping.
            const float sum = r + g + b + 24.f;
            const auto [ia, wa] = position((r - g) / sum);
            const auto [ib, wb] = position(((r + g) / 2 - b) / sum);
            // Bilinear split over the four neighbouring bins of a row-major 8 × 8 grid: ia picks
            // the column, ib the row.
            const size_t at = size_t(ib * bins + ia);
            counts[at] += (1 - wa) * (1 - wb);
            counts[at + 1] += wa * (1 - wb);
            counts[at + bins] += (1 - wa) * wb;
            counts[at + bins + 1] += wa * wb;
        }
    }
    const float pixels = float(std::max(1, rgb.width() * rgb.height()));
    std::vector<float> out;
    out.reserve(counts.size());
    // Square roots of the shares: the 64 values have unit length, and a colour covering a few per
    // cent still counts noticeably.
    for (float c : counts) out.push_back(kHistogramWeight * std::sqrt(c / pixels));
    return out;
}

// How much the colours vary over the picture: the spread of the two opponent channels. Nil for black
// and white and for toned (sepia) pictures; at least 0.12 on the generated colour scenes.
float colourfulness(const QImage& rgb) {
    double sa = 0, sb = 0, saa = 0, sbb = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            const float r = float(qRed(line[x])), g = float(qGreen(line[x])), b = float(qBlue(line[x]));
            const float sum = r + g + b + 24.f;
            const double a = (r - g) / sum, c = ((r + g) / 2 - b) / sum;
            sa += a;
            sb += c;
            saa += a * a;
            sbb += c * c;
        }
    }
    const double n = std::max(1, rgb.width() * rgb.height());
    // The square root of the summed variances of the two opponent channels. A uniformly tinted
    // picture scores 0 whatever its tint, because only the spread counts.
    return float(std::sqrt(std::max(0.0, saa / n - (sa / n) * (sa / n) + sbb / n - (sb / n) * (sb / n))));
}

float luminance(QRgb p) { return 0.299f * float(qRed(p)) + 0.587f * float(qGreen(p)) + 0.114f * float(qBlue(p)); }

// What tells pictures apart where colour cannot: the brightness layout on a grid (mean removed, unit
// length) and the brightness histogram (square roots of the shares), both of brightness relative to
// the picture's mean, so a brightened copy keeps them. Scaled by `weight`.
std::vector<float> luminanceParts(const QImage& rgb, float weight) {
    std::vector<float> out;
    out.reserve(kLayout * kLayout + kLuminanceBins);
    double total = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) total += luminance(line[x]);
    }
    // The 4 keeps an all-black picture from dividing by zero. Brightness is taken relative to this
    // mean, so doubling every pixel keeps the layout and roughly keeps the histogram.
    const float mean = float(total / std::max(1, rgb.width() * rgb.height())) + 4.f;
    const QImage grid = rgb.scaled(kLayout, kLayout, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    float gridMean = 0;
    for (int y = 0; y < kLayout; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(grid.constScanLine(y));
        for (int x = 0; x < kLayout; ++x) {
            out.push_back(luminance(line[x]) / mean);
            gridMean += out.back();
        }
    }
    gridMean /= float(out.size());
    float norm = 0;
    for (float& f : out) {
        f -= gridMean;
        norm += f * f;
    }
    norm = std::sqrt(norm);
    // Unit length before weighting, so the layout block is worth weight × 0.6 at most and 0 for an
    // even picture.
    for (float& f : out) f = norm > 1e-6f ? weight * kLayoutWeight * f / norm : 0.f;
    std::array<float, kLuminanceBins> counts{};
    constexpr float last = float(kLuminanceBins - 1);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            // The histogram spans 0 to twice the mean over 15 steps. A pixel at the mean lands at
            // 7.5 and is split evenly between bins 7 and 8; anything at twice the mean or above
            // goes to bin 15.
            const float at = std::clamp(luminance(line[x]) / mean / kLuminanceRange * last, 0.f, last);
            const int low = std::min(int(at), kLuminanceBins - 2);
            counts[size_t(low)] += 1 - (at - float(low));
            counts[size_t(low + 1)] += at - float(low);
        }
    }
    const float pixels = float(std::max(1, rgb.width() * rgb.height()));
    for (float c : counts) out.push_back(weight * kLuminanceWeight * std::sqrt(c / pixels));
    return out;
}

float squaredDistance(const float* a, const float* b, size_t n) {
    float sum = 0;
    for (size_t i = 0; i < n; ++i) {
        float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

} // namespace

// Block order and sizes: 35 whole-picture DCT values, 32 colour-grid values, 64 colour-histogram
// values, 80 brightness values (64 layout, 16 histogram), then two centre blocks of 63. distance()
// and centreDistance() rely on the centres coming last, in kCentreShares order.
std::vector<float> ImageSimilarity::describe(const QImage& source) {
    if (source.isNull()) return {};
    // RGB32 gives every later step 32-bit QRgb scan lines to read.
    const QImage rgb = source.convertToFormat(QImage::Format_RGB32);
    std::vector<float> out = lowFrequencies(rgb, kWholeLow, true);
    out.reserve(kDescriptorLength);
    // Colour: the two opponent channels of a 4 × 4 grid, independent of brightness.
    const QImage grid = rgb.scaled(4, 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    for (int y = 0; y < 4; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(grid.constScanLine(y));
        for (int x = 0; x < 4; ++x) {
            float r = float(qRed(line[x])), g = float(qGreen(line[x])), b = float(qBlue(line[x]));
            float sum = r + g + b + 24.f;
            out.push_back(kColourWeight * (r - g) / sum);
            out.push_back(kColourWeight * ((r + g) / 2 - b) / sum);
        }
    }
    const auto histogram = colourHistogram(rgb);
    out.insert(out.end(), histogram.begin(), histogram.end());
    // Brightness alone counts only as far as the picture lacks colour, so colour pictures are told
    // apart by their colours as before.
    const float grey = std::clamp(1.f - colourfulness(rgb) / kColourfulPicture, 0.f, 1.f);
    const auto brightness = luminanceParts(rgb, grey);
    out.insert(out.end(), brightness.begin(), brightness.end());
    // The middle of the picture on its own, at two sizes: a resave, a resize or an even crop leaves
    // it in place (a crop zooms it a little), while a moved camera shifts it by the whole move.
    const int w = rgb.width(), h = rgb.height();
    for (double share : kCentreShares) {
        // Centre crop of the given share on each axis, at least one pixel. For a 160 × 120
        // thumbnail the 0.5 crop is the 80 × 60 block starting at (40, 30).
        const int cw = std::max(1, int(std::lround(w * share))), ch = std::max(1, int(std::lround(h * share)));
        const auto centre = lowFrequencies(rgb.copy((w - cw) / 2, (h - ch) / 2, cw, ch), kLow, false);
        out.insert(out.end(), centre.begin(), centre.end());
    }
    return out;
}

std::optional<PhotoDescriptor> ImageSimilarity::featurePrint(const std::string& path) {
    // Descriptors are always taken from a thumbnail at most kDescriptorSource pixels on its longer
    // side, so a file's own resolution does not change them.
    QImage image = thumbnail(path, kDescriptorSource);
    auto floats = describe(image);
    if (floats.empty()) return std::nullopt;
    // Tagged with kRevision so formGroups() compares only descriptors of one revision and
    // DescriptorCache refuses others.
    return PhotoDescriptor{kRevision, std::move(floats)};
}

float ImageSimilarity::distance(const std::vector<float>& a, const std::vector<float>& b) {
    // Euclidean distance over the leading whole-picture values only, capped at kWholeLength and at
    // the shorter vector.
    return std::sqrt(squaredDistance(a.data(), b.data(), std::min({a.size(), b.size(), kWholeLength})));
}

float ImageSimilarity::sameDistance(const std::vector<float>& a, const std::vector<float>& b) {
    return std::sqrt(squaredDistance(a.data(), b.data(), std::min({a.size(), b.size(), kSameWholeLength})));
}

bool ImageSimilarity::samePicture(const std::vector<float>& a, const std::vector<float>& b) {
    // Vectors of unequal length, or an empty one, are never the same picture.
    if (a.empty() || a.size() != b.size()) return false;
    return sameDistance(a, b) <= kSameImageDistance && centreDistance(a, b) <= kSameCentreDistance;
}

float ImageSimilarity::centreDistance(const std::vector<float>& a, const std::vector<float>& b) {
    // Returns 0 when either vector lacks the centre blocks, so the centre test then passes.
    if (a.size() < kDescriptorLength || b.size() < kDescriptorLength) return 0;
    const float* a0 = a.data() + kWholeLength;
    const float* b0 = b.data() + kWholeLength;
    constexpr size_t n = kCentreLength;
    // The smallest of three pairings: equal shares, a's 0.47 crop against b's 0.5 crop, and the
    // reverse. Whichever picture is cropped a little can then meet the other's slightly smaller
    // middle.
    return std::sqrt(
        std::min({squaredDistance(a0, b0, n), squaredDistance(a0 + n, b0, n), squaredDistance(a0, b0 + n, n)}));
}

std::vector<std::vector<PhotoRecord>> ImageSimilarity::timeClusters(std::vector<PhotoRecord> records) {
    std::vector<std::vector<PhotoRecord>> out;
    // stable_sort keeps files with equal capture times, such as all those at 0, in their given
    // order.
    std::stable_sort(records.begin(), records.end(),
                     [](const PhotoRecord& a, const PhotoRecord& b) { return a.captured < b.captured; });
    std::vector<PhotoRecord> current;
    for (auto& r : records) {
        // A gap larger than kClusterGap starts a new run. Runs of one are dropped, so times t, t +
        // 1 and t + kClusterGap + 2 give the pair {t, t + 1} alone.
        if (!current.empty() && r.captured - current.back().captured > kClusterGap) {
            if (current.size() >= 2) out.push_back(std::move(current));
            current.clear();
        }
        current.push_back(std::move(r));
    }
    if (current.size() >= 2) out.push_back(std::move(current));
    return out;
}

void ImageSimilarity::formGroups(const std::vector<PhotoRecord>& cluster,
                                 const std::map<Uuid, PhotoDescriptor>& descriptors, std::vector<PhotoGroup>& groups,
                                 PhotoScanStats& stats, float groupingDistance) {
    const size_t n = cluster.size();
    // Members without a descriptor stay null; they are never seeds or candidates and never join a
    // group.
    std::vector<const PhotoDescriptor*> prints(n, nullptr);
    for (size_t i = 0; i < n; ++i)
        if (auto it = descriptors.find(cluster[i].id); it != descriptors.end()) prints[i] = &it->second;
    auto comparable = [&](size_t a, size_t b) {
        return prints[a] && prints[b] && prints[a]->revision == prints[b]->revision &&
               prints[a]->floats.size() == prints[b]->floats.size();
    };
    // The ordered set makes each seed the lowest index still ungrouped, so the result depends only
    // on cluster order.
    std::set<size_t> remaining;
    for (size_t i = 0; i < n; ++i) remaining.insert(i);
    while (!remaining.empty()) {
        const size_t seed = *remaining.begin();
        remaining.erase(remaining.begin());
        if (!prints[seed]) continue;
        std::vector<std::pair<float, size_t>> candidates;
        for (size_t i : remaining) {
            if (!comparable(seed, i)) continue;
            float d = distance(prints[seed]->floats, prints[i]->floats);
            ++stats.comparisons;
            // Candidates are those within groupingDistance of the seed; each is tested in order of
            // closeness against the members already accepted.
            if (d <= groupingDistance) candidates.emplace_back(d, i);
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<size_t> members{seed};
        float groupDistance = 0;
        for (const auto& [toSeed, c] : candidates) {
            float worst = toSeed;
            bool accepted = true;
            // Index 0 is the seed, already checked. A candidate joins only if it is within
            // groupingDistance of every accepted member, so any two members of a group are within
            // that distance. Example: seed S, A at 0.1, B at 0.2, with A–B at 0.5 and a limit of
            // 0.3: A joins and B is turned away.
            for (size_t k = 1; k < members.size() && accepted; ++k) {
                if (!comparable(c, members[k])) {
                    accepted = false;
                    break;
                }
                float d = distance(prints[c]->floats, prints[members[k]]->floats);
                ++stats.comparisons;
                if (d > groupingDistance) accepted = false;
                worst = std::max(worst, d);
            }
            if (!accepted) continue;
            members.push_back(c);
            // The group's distance is the widest pair distance seen among its accepted members.
            groupDistance = std::max(groupDistance, worst);
        }
        if (members.size() < 2) continue;
        PhotoGroup g;
        size_t keeper = members[0];
        for (size_t i : members) {
            // Grouped members leave remaining, so no file appears in two groups. Ungrouped
            // candidates stay and may seed groups later.
            remaining.erase(i);
            g.members.push_back(cluster[i]);
            const auto& k = cluster[keeper];
            const auto& m = cluster[i];
            const int64_t kp = int64_t(k.pixelWidth) * k.pixelHeight, mp = int64_t(m.pixelWidth) * m.pixelHeight;
            // The keeper is the member with the most pixels; a tie goes to the larger file, and a
            // full tie keeps the earlier member.
            if (mp > kp || (mp == kp && m.size > k.size)) keeper = i;
        }
        g.suggestedKeeperID = cluster[keeper].id;
        g.distance = groupDistance;
        // The same picture only when every two members are close as wholes and in the middle too.
        bool same = true;
        for (size_t a = 0; a < members.size() && same; ++a)
            for (size_t b = a + 1; b < members.size() && same; ++b)
                same = samePicture(prints[members[a]]->floats, prints[members[b]]->floats);
        g.match = same ? ImageMatch::sameImage : ImageMatch::similar;
        groups.push_back(std::move(g));
        ++stats.groups;
    }
}

void ImageSimilarity::analyse(const std::vector<std::vector<PhotoRecord>>& clusters, DescriptorCache* cache,
                              PhotoRun& run, const std::function<bool()>& isCancelled) {
    // Copies the clusters into run. work below points into the caller's clusters, which must
    // outlive the worker threads; they do, as the threads are joined before return.
    run.prepare(clusters);
    // Forms the groups of a finished cluster outside run.lock, then adds them under it. discovered
    // and progress are called without the lock, from whichever thread finished the cluster,
    // including workers.
    auto finish = [&run](std::optional<PhotoRun::Finished> done) {
        if (!done || done->first.size() < 2) return;
        std::vector<PhotoGroup> fresh;
        PhotoScanStats counted;
        formGroups(done->first, done->second, fresh, counted);
        PhotoScanStats snapshot;
        {
            std::lock_guard g(run.lock);
            run.found.insert(run.found.end(), fresh.begin(), fresh.end());
            run.counters.comparisons += counted.comparisons;
            run.counters.groups += counted.groups;
            snapshot = run.counters;
        }
        if (run.discovered)
            for (const auto& group : fresh) run.discovered(group);
        if (run.progress) run.progress(snapshot);
    };
    std::vector<std::pair<const PhotoRecord*, size_t>> work;
    for (size_t c = 0; c < clusters.size(); ++c)
        for (const auto& r : clusters[c]) {
            std::optional<std::vector<float>> hit;
            // Cached descriptors are keyed by file ID, modification time and size only; any change
            // to these misses and the picture is described again.
            if (cache) hit = cache->lookup({r.fileID, r.mtimeNsec, r.size});
            if (!hit) {
                work.emplace_back(&r, c);
                continue;
            }
            std::optional<PhotoRun::Finished> done;
            PhotoScanStats snapshot;
            {
                std::lock_guard g(run.lock);
                // A hit takes the cache's revision. A cache only loads and stores its own
                // revision, so these stay comparable with fresh descriptors of the same revision.
                run.descriptors[r.id] = PhotoDescriptor{cache->revision(), std::move(*hit)};
                ++run.counters.descriptorsFromCache;
                done = run.markDone(c);
                snapshot = run.counters;
            }
            if (run.examined) run.examined(r.size);
            if (run.progress) run.progress(snapshot);
            finish(std::move(done));
        }
    if (work.empty()) return;
    const size_t workers =
        std::max<size_t>(std::thread::hardware_concurrency() > 1 ? std::thread::hardware_concurrency() - 1 : 1, 1);
    std::vector<std::thread> threads;
    for (size_t w = 0; w < std::min(workers, work.size()); ++w)
        threads.emplace_back([&, w] {
            // Worker w takes items w, w + workers, w + 2·workers and so on, so the threads share
            // the work without a queue. A cancelled worker stops before its next item; the
            // clusters of items it skips never reach zero and form no groups.
            for (size_t i = w; i < work.size(); i += workers) {
                if (isCancelled && isCancelled()) return;
                const auto& [r, c] = work[i];
                auto print = featurePrint(r->path);
                // The cache has its own lock, so workers store without holding run.lock.
                if (print && cache) cache->store(*print, {r->fileID, r->mtimeNsec, r->size});
                std::optional<PhotoRun::Finished> done;
                PhotoScanStats snapshot;
                {
                    std::lock_guard g(run.lock);
                    if (print) {
                        run.descriptors[r->id] = std::move(*print);
                        ++run.counters.descriptorsComputed;
                    } else {
                        ++run.counters.unreadable;
                    }
                    // An unreadable file still counts down its cluster, so the others in that
                    // cluster are still grouped.
                    done = run.markDone(c);
                    snapshot = run.counters;
                }
                if (run.examined && run.descriptors.count(r->id)) run.examined(r->size);
                if (run.progress) run.progress(snapshot);
                finish(std::move(done));
            }
        });
    for (auto& t : threads) t.join();
}

DescriptorCache::DescriptorCache(const std::string& key, int revision)
    : DescriptorCache(key, revision, duplicatesCacheDirectory()) {}

DescriptorCache::DescriptorCache(const std::string& key, int revision, const std::string& folder)
    : filePath_(places::joinPath(folder, fileName(revision, key))), revision_(revision) {
    // A missing or unreadable file leaves the cache empty; load() also leaves it empty for a file
    // of another revision.
    if (auto bytes = fileops::readFile(filePath_)) load(*bytes);
}

std::string DescriptorCache::fileName(int revision, const std::string& key) {
    // The revision and the thumbnail size are part of the name, so changing either reads and
    // writes a different file instead of mixing incompatible descriptors.
    return "featureprints-r" + std::to_string(revision) + "-p" + std::to_string(ImageSimilarity::kThumbnailSize) + "-" +
           key + ".bin";
}

namespace {
template <typename T>
T readLE(const std::string& b, size_t at) {
    // memcpy rather than a cast, so reads at any offset avoid misaligned access. Values are read
    // and written in the host's byte order.
    T v;
    std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}
template <typename T>
void writeLE(std::string& b, T v) {
    b.append(reinterpret_cast<const char*>(&v), sizeof(T));
}
} // namespace

void DescriptorCache::load(const std::string& b) {
    // The header is 16 bytes: revision, floats per entry, entry count and a zero word. Each entry
    // then holds three 8-byte key fields and the floats.
    if (b.size() < 17) return;
    if (readLE<int32_t>(b, 0) != revision_) return;
    const int32_t e = readLE<int32_t>(b, 4);
    // Rejects element counts outside 1 to 4096, which also bounds the entry size computed below.
    if (e < 1 || e > 4096) return;
    elementCount_ = e;
    const int32_t n = readLE<int32_t>(b, 8);
    const size_t entry = 24 + 4 * size_t(e);
    size_t at = 16;
    for (int32_t i = 0; i < n; ++i, at += entry) {
        // A truncated file keeps the entries read so far and drops the rest.
        if (at + entry > b.size()) break;
        Key k{readLE<uint64_t>(b, at), readLE<int64_t>(b, at + 8), readLE<int64_t>(b, at + 16)};
        std::vector<float> v(static_cast<size_t>(e));
        std::memcpy(v.data(), b.data() + at + 24, 4 * size_t(e));
        map_[k] = std::move(v);
        order_.push_back(k);
    }
}

std::optional<std::vector<float>> DescriptorCache::lookup(const Key& key) const {
    std::lock_guard g(lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // Returns a copy made under the lock, so the caller holds nothing that a concurrent store()
    // could change.
    return it->second;
}

void DescriptorCache::store(const PhotoDescriptor& print, const Key& key) {
    std::lock_guard g(lock_);
    if (print.revision != revision_) return;
    // The first stored descriptor fixes the length for the file; descriptors of another length or
    // revision are dropped silently.
    if (elementCount_ == 0)
        elementCount_ = int(print.floats.size());
    else if (int(print.floats.size()) != elementCount_)
        return;
    // order_ records first insertion only; storing a known key again replaces its floats but keeps
    // its place in line for eviction.
    if (!map_.count(key)) order_.push_back(key);
    map_[key] = print.floats;
    dirty_ = true;
}

size_t DescriptorCache::count() const {
    std::lock_guard g(lock_);
    return map_.size();
}

void DescriptorCache::save() {
    std::string bytes;
    {
        std::lock_guard g(lock_);
        // Nothing is written when nothing changed or when no descriptor length is known yet.
        if (!dirty_ || elementCount_ < 1) return;
        // Over kMaxEntries, the oldest-inserted keys are evicted from memory too, not only left
        // out of the file.
        if (order_.size() > kMaxEntries) {
            const size_t drop = order_.size() - kMaxEntries;
            for (size_t i = 0; i < drop; ++i) map_.erase(order_[i]);
            order_.erase(order_.begin(), order_.begin() + long(drop));
        }
        std::vector<const Key*> keys;
        for (const auto& k : order_)
            if (map_.count(k)) keys.push_back(&k);
        bytes.reserve((24 + 4 * size_t(elementCount_)) * keys.size() + 16);
        writeLE<int32_t>(bytes, revision_);
        writeLE<int32_t>(bytes, elementCount_);
        writeLE<int32_t>(bytes, int32_t(keys.size()));
        // The fourth header word, written as zero; load() skips it.
        writeLE<int32_t>(bytes, 0);
        for (const Key* k : keys) {
            writeLE(bytes, k->fileID);
            writeLE(bytes, k->mtimeNsec);
            writeLE(bytes, k->size);
            const auto& v = map_.at(*k);
            bytes.append(reinterpret_cast<const char*>(v.data()), 4 * v.size());
        }
        // The bytes are built under the lock; creating the folder and writing the file happen
        // after it is released, so lookups and stores are not held up by the disk.
        dirty_ = false;
    }
    fileops::createDirectories(places::parentPath(filePath_));
    fileops::writeFileAtomically(filePath_, bytes);
}

} // namespace velmora
