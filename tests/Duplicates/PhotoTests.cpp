// Similar-photo detection on the generated photo set: groups against the truth, the descriptor
// cache, time clusters, grouping and the cache file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include <QGuiApplication>
#include <libheif/heif.h>

#include "Velmora/Duplicates/ImageSimilarity.h"
#include "Velmora/Duplicates/PhotoScan.h"
#include "platform/FileOps.h"
#include "tests/Duplicates/PhotoFixtures.h"
#include "tests/support/TestSupport.h"

using namespace velmora;

namespace {

// Reduces a report to its groups' path sets, ignoring the order of groups and members, so it
// compares directly with PhotoFixture::expectedGroups.
std::set<std::set<std::string>> pathGroups(const PhotoReport& report) {
    std::set<std::set<std::string>> out;
    for (const auto& g : report.groups) {
        std::set<std::string> paths;
        for (const auto& m : g.members) paths.insert(m.path);
        out.insert(paths);
    }
    return out;
}

// Runs the whole photo pipeline over one root with a minimum size of 1. A local TelemetryBox is
// used when the caller passes none, and the name "test" ends up in the cache file name checked
// below.
PhotoReport scan(const std::string& root, const std::string& cache, TelemetryBox* box = nullptr) {
    FileInventory::Options o;
    o.roots = {root};
    o.minimumSize = 1;
    TelemetryBox own(1, 0);
    return PhotoScan::runPipeline(o, std::string("test"), box ? box : &own, cache);
}

// Encodes a picture as HEIC (HEVC in a HEIF container) with libheif.
bool writeHeic(const QImage& picture, const std::string& path) {
    // RGB888 rows hold three interleaved bytes per pixel, which is the chroma layout declared for
    // the HEIF image below.
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    // The && chain stops at the first libheif call that does not return heif_error_Ok, leaving ok
    // false and skipping the copy and the encode.
    bool ok =
        heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok &&
        heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code ==
            heif_error_Ok &&
        heif_image_add_plane(image, heif_channel_interleaved, rgb.width(), rgb.height(), 8).code == heif_error_Ok;
    if (ok) {
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        // Rows are copied one at a time because the HEIF plane's stride can exceed width × 3 and
        // Qt scan lines can be padded.
        for (int y = 0; y < rgb.height(); ++y)
            std::memcpy(plane + y * stride, rgb.constScanLine(y), size_t(rgb.width()) * 3);
        heif_encoder_set_lossy_quality(encoder, 85);
        ok = heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
             heif_context_write_to_file(ctx, path.c_str()).code == heif_error_Ok;
    }
    // Whatever was allocated is released whether or not encoding succeeded; the context always
    // exists, so it is always freed.
    if (image) heif_image_release(image);
    if (encoder) heif_encoder_release(encoder);
    heif_context_free(ctx);
    return ok;
}

// A record with only a capture time, for the clustering and grouping calls that need no files on
// disk.
PhotoRecord at(int64_t captured) {
    PhotoRecord r;
    r.captured = captured;
    return r;
}

} // namespace

TEST(Photos, GroupsMatchTheTruthAndTheCacheSparesUnchangedPhotos) {
    test::TempDir dir("photos");
    test::PhotoFixtureOptions o;
    o.shots = 3;
    o.loners = 3;
    o.width = 400;
    o.height = 300;
    // Three shots of six variants and two burst frames, plus three loners, give 27 photos and
    // three expected groups.
    const auto fixture = test::writePhotoFixture(dir.path() + "/tree", o);
    const std::string cache = dir.path() + "/cache";
    auto first = scan(dir.path() + "/tree", cache);
    EXPECT_EQ(pathGroups(first), fixture.expectedGroups());
    EXPECT_EQ(first.stats.descriptorsComputed, int(fixture.photos.size()));
    EXPECT_EQ(first.stats.descriptorsFromCache, 0);
    // The cache file names its revision, so files of other descriptors never mix.
    EXPECT_TRUE(
        fileops::exists(cache + "/featureprints-r" + std::to_string(ImageSimilarity::kRevision) + "-p1024-test.bin"));
    // A second scan of the unchanged tree takes every descriptor from the cache and yields the
    // same groups.
    auto second = scan(dir.path() + "/tree", cache);
    EXPECT_EQ(second.stats.descriptorsComputed, 0);
    EXPECT_EQ(second.stats.descriptorsFromCache, int(fixture.photos.size()));
    EXPECT_EQ(pathGroups(second), fixture.expectedGroups());
    // Same-picture groups come after the burst groups, which hold the near shots.
    for (const auto& g : second.groups) EXPECT_LE(g.distance, ImageSimilarity::kGroupingDistance);
}

TEST(Photos, ACancelledScanStillSavesItsCache) {
    test::TempDir dir("photos");
    test::PhotoFixtureOptions o;
    o.shots = 2;
    o.loners = 0;
    o.width = 320;
    o.height = 240;
    test::writePhotoFixture(dir.path() + "/tree", o);
    const std::string cache = dir.path() + "/cache";
    TelemetryBox box(1, 0);
    // Cancel as soon as the first descriptor is in.
    FileInventory::Options opts;
    opts.roots = {dir.path() + "/tree"};
    opts.minimumSize = 1;
    std::atomic<int> seen{0};
    // Opened before the scan, to show that the cache folder starts empty.
    DescriptorCache probe("test", ImageSimilarity::kRevision, cache);
    EXPECT_EQ(probe.count(), 0u);
    std::thread canceller([&] {
        // Waits until the run is past its cache check or in verify, then for progress to show.
        // seen bounds the second wait, so a run that never reports progress still gets cancelled.
        while (box.snapshot().prunedByCache == 0 && box.snapshot().stage != DuplicateStage::verify)
            std::this_thread::yield();
        while (box.snapshot().stageFraction == 0 && ++seen < 100000000) std::this_thread::yield();
        box.cancel();
    });
    auto report = PhotoScan::runPipeline(opts, std::string("test"), &box, cache);
    canceller.join();
    // A fresh cache reads what the cancelled run saved: at least one descriptor, and exactly as
    // many as the run computed.
    DescriptorCache saved("test", ImageSimilarity::kRevision, cache);
    EXPECT_GE(saved.count(), 1u);
    EXPECT_EQ(int(saved.count()), report.stats.descriptorsComputed);
}

TEST(Photos, TimeClustersSplitOnGapsOfMoreThanTenMinutes) {
    // The gaps are 600, 601 and 3799 seconds. A gap of exactly 600 keeps 0 and 600 together, the
    // larger gaps split, and single-photo clusters are not returned.
    auto clusters = ImageSimilarity::timeClusters({at(0), at(600), at(1201), at(5000)});
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].size(), 2u);
}

TEST(Photos, CompleteLinkageKeepsEveryPairWithinTheLimit) {
    // Distances A–B 0.2, A–C 0.3, B–C 0.4 with a 0.35 limit: {A, B} and C alone.
    std::vector<PhotoRecord> cluster{at(0), at(1), at(2)};
    std::map<Uuid, PhotoDescriptor> prints;
    prints[cluster[0].id] = {1, {0, 0}};
    prints[cluster[1].id] = {1, {0.2f, 0}};
    // C lies √(0.01 + 0.08) = 0.3 from A but √(0.09 + 0.08) ≈ 0.41 from B. Chaining through A
    // would pull C in, but complete linkage refuses because B–C exceeds 0.35.
    prints[cluster[2].id] = {1, {-0.1f, 0.2828427f}};
    std::vector<PhotoGroup> groups;
    PhotoScanStats stats;
    ImageSimilarity::formGroups(cluster, prints, groups, stats, 0.35f);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].members.size(), 2u);
    // B is the second member, the group's distance is its one pair distance, and the kind of match
    // is similar rather than the same image.
    EXPECT_EQ(groups[0].members[1].id, cluster[1].id);
    EXPECT_NEAR(groups[0].distance, 0.2f, 1e-6);
    EXPECT_EQ(groups[0].match, ImageMatch::similar);
}

TEST(Photos, CacheFileEdges) {
    test::TempDir dir("photos");
    // The header is four 32-bit integers in native byte order (revision, element count, entry
    // count and a zero), 16 bytes in all.
    auto header = [](int32_t revision, int32_t elements, int32_t entries) {
        std::string b;
        for (int32_t v : {revision, elements, entries, 0}) b.append(reinterpret_cast<const char*>(&v), 4);
        return b;
    };
    DescriptorCache c("k", 2, dir.path());
    // A cache built for revision 2 refuses revision-1 entries even though their data is complete.
    c.load(header(1, 4, 1) + std::string(40, '\0')); // another revision
    EXPECT_EQ(c.count(), 0u);
    DescriptorCache d("k", 2, dir.path());
    // With two elements an entry takes 32 bytes here: the whole entry of ones loads, and the
    // second entry, cut to 31 bytes, is dropped.
    std::string one = header(2, 2, 2) + std::string(32, '\1');
    d.load(one + std::string(31, '\2')); // the second entry is one byte short
    EXPECT_EQ(d.count(), 1u);
    // A print of another length is not kept; a scan that stores nothing writes nothing.
    d.store({2, {1, 2, 3}}, {1, 1, 1});
    EXPECT_EQ(d.count(), 1u);
    // Only the loaded entry is present and nothing new was stored, so no file is written.
    d.save();
    EXPECT_FALSE(fileops::exists(d.filePath()));
    // After one matching store, save also writes the loaded entry, and a fresh cache on the same
    // folder reads both.
    d.store({2, {1, 2}}, {9, 9, 9});
    d.save();
    DescriptorCache e("k", 2, dir.path());
    EXPECT_EQ(e.count(), 2u);
}

TEST(Photos, HeicPhotosAreReadThroughLibheifAndMatchTheirJpegCopies) {
    test::TempDir dir("photos-heic");
    const std::string heic = dir / "IMG_0001.HEIC", jpeg = dir / "IMG_0001 copy.jpg", other = dir / "beach.jpg";
    const QImage scene = test::renderScene(11, 0, 800, 600);
    ASSERT_TRUE(writeHeic(scene, heic));
    ASSERT_TRUE(scene.save(QString::fromStdString(jpeg), "JPEG", 90));
    ASSERT_TRUE(test::renderScene(29, 0, 800, 600).save(QString::fromStdString(other), "JPEG", 90));

    // The HEIC reports its rendered size, so it was decoded rather than refused.
    auto record = ImageSimilarity::record(heic, 1, 1, 1, 0, 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pixelWidth, 800);
    EXPECT_EQ(record->pixelHeight, 600);
    const QImage thumb = ImageSimilarity::thumbnail(heic, 200);
    // A 200-pixel thumbnail of a 4:3 picture keeps its aspect: 200 × 150.
    EXPECT_EQ(thumb.size(), QSize(200, 150));
    auto fromHeic = ImageSimilarity::featurePrint(heic), fromJpeg = ImageSimilarity::featurePrint(jpeg);
    ASSERT_TRUE(fromHeic && fromJpeg);
    // Descriptors of the HEIC and its JPEG copy pass samePicture despite the different codecs.
    EXPECT_TRUE(ImageSimilarity::samePicture(fromHeic->floats, fromJpeg->floats));

    // A scan puts the HEIC and its JPEG copy in one set of the same picture; the other photo stays out.
    test::TempDir cache("photos-heic-cache");
    // beach.jpg comes from another seed, so the only group holds the HEIC and its copy, marked as
    // the same image.
    auto report = scan(dir.path(), cache.path());
    EXPECT_EQ(pathGroups(report), (std::set<std::set<std::string>>{{heic, jpeg}}));
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(report.groups[0].match, ImageMatch::sameImage);
    // A file that only claims to be HEIC is unreadable, not a crash.
    fileops::writeFileAtomically(dir / "broken.heic", "not a picture");
    // A file with a HEIC name and text content gives no record.
    EXPECT_FALSE(ImageSimilarity::record(dir / "broken.heic", 1, 1, 1, 0, 0));
}

namespace {

struct Picture {
    std::string name;
    QImage image;
    // This quality is used when a picture's initializer gives none.
    int quality = 90;
};

// Saves each scene's pictures as JPEG, groups them all as one time cluster, and checks that every
// scene makes one group of all its pictures and nothing else.
void expectOneGroupPerScene(const std::string& dir, const std::vector<unsigned>& seeds,
                            const std::function<std::vector<Picture>(unsigned)>& picturesOf,
                            std::optional<ImageMatch> match = std::nullopt) {
    std::vector<PhotoRecord> cluster;
    std::map<Uuid, PhotoDescriptor> prints;
    std::map<Uuid, unsigned> sceneOf;
    size_t perScene = 0;
    for (unsigned seed : seeds) {
        const auto pictures = picturesOf(seed);
        // Keeps only the last scene's count, so every scene must supply the same number of
        // pictures for the size check below.
        perScene = pictures.size();
        for (const auto& picture : pictures) {
            // The seed in the name keeps pictures of different scenes apart in the one folder.
            const std::string path = dir + "/" + std::to_string(seed) + "-" + picture.name + ".jpg";
            ASSERT_TRUE(picture.image.save(QString::fromStdString(path), "JPEG", picture.quality));
            auto print = ImageSimilarity::featurePrint(path);
            ASSERT_TRUE(print) << path;
            PhotoRecord r;
            r.path = path;
            prints[r.id] = *print;
            sceneOf[r.id] = seed;
            cluster.push_back(r);
        }
    }
    std::vector<PhotoGroup> groups;
    PhotoScanStats stats;
    // Uses formGroups' default limit, unlike the 0.35 passed in the linkage test.
    ImageSimilarity::formGroups(cluster, prints, groups, stats);
    EXPECT_EQ(groups.size(), seeds.size());
    for (const auto& g : groups) {
        EXPECT_EQ(g.members.size(), perScene) << g.members[0].path;
        // Every member must share the first member's scene, so no group mixes scenes.
        for (const auto& m : g.members) EXPECT_EQ(sceneOf[m.id], sceneOf[g.members[0].id]) << m.path;
        // The kind of match is checked only when the caller names one.
        if (match) {
            EXPECT_EQ(g.match, *match) << g.members[0].path;
        }
    }
}

} // namespace

TEST(Photos, NearShotsTwoFramesOnStayWithTheirShotAndOtherScenesStayOut) {
    // Scenes whose second next frame (the camera moved 5 % across and 2.4 % down, objects moved)
    // or a 3 % crop lies farthest from the rest of the shot in the generated set.
    test::TempDir dir("photos-near");
    expectOneGroupPerScene(
        dir.path(), {1088u, 1163u, 1190u, 1195u},
        [](unsigned seed) {
            const QImage original = test::renderScene(seed, 0, 800, 600);
            // The crop removes 3 % per side, as the fixture does. With near frames in each group
            // the match is only similar.
            return std::vector<Picture>{{"original", original},
                                        {"crop", original.copy(24, 18, 752, 564)},
                                        {"f1", test::renderScene(seed, 1, 800, 600)},
                                        {"f2", test::renderScene(seed, 2, 800, 600)}};
        },
        ImageMatch::similar);
}

TEST(Photos, BlackAndWhiteScenesStayApartWhileTheirCopiesAndNearShotsGroup) {
    // Without colour, scenes of one kind taken minutes apart differ only in their brightness.
    test::TempDir dir("photos-grey");
    // Seeds 1000 to 1005 are the ones writePhotoFixture gives shots 0 to 5, so these are the
    // fixture's own scenes in grey.
    expectOneGroupPerScene(dir.path(), {1000u, 1001u, 1002u, 1003u, 1004u, 1005u}, [](unsigned seed) {
        const QImage original = test::greyed(test::renderScene(seed, 0, 800, 600));
        return std::vector<Picture>{{"original", original, 92},
                                    {"q60", original, 60},
                                    {"crop", original.copy(24, 18, 752, 564)},
                                    {"f1", test::greyed(test::renderScene(seed, 1, 800, 600)), 92}};
    });
}

TEST(Photos, TheSamePictureIsResavedResizedCroppedOrBrightenedButNeverANearShot) {
    test::TempDir dir("photos-same");
    // Four shots of six frame-0 variants plus one burst frame: seven photos per shot, with no
    // capture dates.
    const auto fixture = test::writePhotoFixture(dir.path(), {.shots = 4, .burstFrames = 1, .loners = 0});
    std::map<int, std::vector<PhotoRecord>> byShot;
    std::map<Uuid, PhotoDescriptor> prints;
    for (const auto& p : fixture.photos) {
        auto print = ImageSimilarity::featurePrint(p.path);
        ASSERT_TRUE(print) << p.path;
        PhotoRecord r;
        r.path = p.path;
        prints[r.id] = *print;
        byShot[p.shot].push_back(r);
    }
    // Finds the frame by path in the fixture; every record was made from a fixture photo, so the
    // search always succeeds.
    auto frameOf = [&](const PhotoRecord& r) {
        return std::find_if(fixture.photos.begin(), fixture.photos.end(), [&](auto& p) { return p.path == r.path; })
            ->frame;
    };
    for (const auto& [shot, records] : byShot) {
        // Every two variants of the first frame are the same picture; the next frame is a near shot.
        for (size_t a = 0; a < records.size(); ++a)
            for (size_t b = a + 1; b < records.size(); ++b)
                EXPECT_EQ(ImageSimilarity::samePicture(prints[records[a].id].floats, prints[records[b].id].floats),
                          frameOf(records[a]) == frameOf(records[b]))
                    << records[a].path << " " << records[b].path;
        // As groups: the variants alone are one picture; with the near shot the set is only similar.
        std::vector<PhotoRecord> variants;
        std::copy_if(records.begin(), records.end(), std::back_inserter(variants),
                     [&](const PhotoRecord& r) { return frameOf(r) == 0; });
        for (const auto& [members, match] :
             {std::pair(variants, ImageMatch::sameImage), std::pair(records, ImageMatch::similar)}) {
            std::vector<PhotoGroup> groups;
            PhotoScanStats stats;
            ImageSimilarity::formGroups(members, prints, groups, stats);
            ASSERT_EQ(groups.size(), 1u) << "shot " << shot;
            EXPECT_EQ(groups[0].members.size(), members.size());
            EXPECT_EQ(groups[0].match, match) << "shot " << shot;
        }
    }
}
