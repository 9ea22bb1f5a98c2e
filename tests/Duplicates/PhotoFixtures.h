#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QImage>

namespace velmora::test {

// A generated photo set with known truth: scenes of one kind (sky, ground, shapes, grain), each
// saved as an original plus same-picture variants (other JPEG qualities, resized, slightly
// cropped, brightened, PNG), burst-like near shots (camera moved, objects moved), and unrelated
// scenes of the same kind.
struct PhotoFixture {
    struct Photo {
        std::string path;
        int shot = 0;  // photos of one shot share the number
        int frame = 0; // burst frames of a shot differ in frame; variants of one frame share it
        std::string variant;
    };
    std::vector<Photo> photos;

    // Pairs (by path, sorted) that are the same picture / that belong together (same or burst).
    std::set<std::pair<std::string, std::string>> samePairs() const;
    std::set<std::pair<std::string, std::string>> relatedPairs() const;
    // The expected groups: one per shot (sorted paths), shots with one photo left out.
    std::set<std::set<std::string>> expectedGroups() const;
    // The sets of photos that are one picture saved differently (one frame of one shot).
    std::set<std::set<std::string>> samePictureGroups() const;
};

struct PhotoFixtureOptions {
    int shots = 6;       // shots with variants and a burst
    int burstFrames = 2; // extra frames per shot
    int loners = 4;      // unrelated single photos
    int width = 800;
    int height = 600;
    bool variants = true;
    // EXIF capture dates start here; 0 writes none (every photo then dates from its creation, so
    // all fall in one time cluster, PNGs included).
    int64_t baseTime = 0;
    int64_t shotGap = 60; // seconds between shots (inside one time cluster when ≤ 600)
    bool grey = false;    // every scene in black and white
};

// The scene for a seed; `frame` moves the camera and the objects a little.
QImage renderScene(unsigned seed, int frame, int width, int height);
// The picture in black and white (luminance in all three channels).
QImage greyed(const QImage& picture);
// Writes the set under `folder` (created) and answers its truth.
PhotoFixture writePhotoFixture(const std::string& folder, const PhotoFixtureOptions& options = {});
// Sets the EXIF capture date ("yyyy:MM:dd HH:mm:ss", local time) of a JPEG.
bool setCaptureDate(const std::string& path, int64_t secondsSince1970);

} // namespace velmora::test
