#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "platform/Uuid.h"

namespace velmora {

class DescriptorCache;

// One photo file.
struct PhotoRecord {
    Uuid id = Uuid::create();
    std::string path;
    int64_t size = 0;
    int64_t reclaimable = 0;
    uint64_t fileID = 0;
    uint64_t device = 0;
    int64_t mtimeNsec = 0;
    int64_t captured = 0; // seconds since 1970: EXIF capture date, else birth time, else 0
    int pixelWidth = 1;
    int pixelHeight = 1;
    bool isRaw = false;
    std::optional<std::string> rawSibling;
    std::optional<std::string> livePhotoVideo;
    bool operator==(const PhotoRecord&) const = default;
};

enum class ImageMatch { sameImage, similar };

// One set of same or similar photos: the seed first, then the others by distance to the seed.
struct PhotoGroup {
    Uuid id = Uuid::create();
    std::vector<PhotoRecord> members;
    ImageMatch match = ImageMatch::similar;
    Uuid suggestedKeeperID;
    float distance = 0; // the largest distance between any two members

    std::vector<PhotoRecord> extras() const;
    int64_t extrasReclaimable() const;
    std::optional<std::string> note() const;
    static bool ranksBefore(const PhotoGroup& a, const PhotoGroup& b);
};

struct PhotoDescriptor {
    int revision = 0;
    std::vector<float> floats;
};

struct PhotoScanStats {
    int photosFound = 0;
    int clusters = 0;
    int comparisons = 0;
    int descriptorsComputed = 0;
    int descriptorsFromCache = 0;
    int unreadable = 0;
    int groups = 0;
    bool operator==(const PhotoScanStats&) const = default;
};

struct PhotoReport {
    std::vector<PhotoGroup> groups;
    PhotoScanStats stats;
};

// The shared state of one scan's analysis; callbacks are called outside the lock, from any thread.
class PhotoRun {
public:
    std::function<void(const PhotoScanStats&)> progress;
    std::function<void(const PhotoGroup&)> discovered;
    std::function<void(int64_t)> examined;

    void prepare(std::vector<std::vector<PhotoRecord>> clusters);
    using Finished = std::pair<std::vector<PhotoRecord>, std::map<Uuid, PhotoDescriptor>>;
    // Under the lock: one photo of the cluster dealt with; the cluster's records and prints once
    // the last one is.
    std::optional<Finished> markDone(size_t cluster);

    std::mutex lock;
    PhotoScanStats counters;
    std::vector<PhotoGroup> found;
    std::vector<std::vector<PhotoRecord>> clusters;
    std::vector<int> outstanding;
    std::map<Uuid, PhotoDescriptor> descriptors;
};

// Similar-photo detection: records, thumbnails, descriptors, time clusters and grouping.
struct ImageSimilarity {
    // Our descriptor's revision; it names the cache file, so files of other revisions never mix.
    static constexpr int kRevision = 7;
    // The descriptor: the whole picture (35 luminance frequencies, a 4 × 4 colour grid of 32
    // values, a 64-bin colour histogram; then, weighted by how little colour the picture has, an
    // 8 × 8 brightness layout and a 16-bin brightness histogram), then the middle of it at two
    // sizes (63 luminance frequencies each). Grouping measures the whole picture; the same-picture
    // tier its first three parts and the middle.
    static constexpr size_t kSameWholeLength = 131;
    static constexpr size_t kWholeLength = kSameWholeLength + 64 + 16;
    static constexpr size_t kCentreLength = 63;
    static constexpr size_t kDescriptorLength = kWholeLength + 2 * kCentreLength;
    static constexpr int kThumbnailSize = 1024;
    static constexpr int64_t kClusterGap = 600;
    // Calibrated on the generated fixture set (docs/PLATFORM.md).
    static constexpr float kGroupingDistance = 0.40f;
    static constexpr float kSameImageDistance = 0.16f;
    static constexpr float kSameCentreDistance = 0.07f;

    static bool isPhotoExtension(const std::string& lowerExtension);
    static bool isRawExtension(const std::string& lowerExtension);
    static std::string lowerExtension(const std::string& name);

    static std::optional<PhotoRecord> record(const std::string& path, int64_t size, int64_t reclaimable,
                                             uint64_t fileID, int64_t mtimeNsec, uint64_t device = 0);
    static std::optional<std::string> sibling(const std::string& path, const std::vector<const char*>& extensions);
    static std::vector<const char*> rawExtensions();
    static std::vector<const char*> videoExtensions();
    // The picture, at most `maxSide` pixels on its long side, with its EXIF orientation applied;
    // never the embedded preview. Null when the file gives no picture.
    static QImage thumbnail(const std::string& path, int maxSide = kThumbnailSize);
    static std::optional<PhotoDescriptor> featurePrint(const std::string& path);
    static std::vector<float> describe(const QImage& image);
    // L2 distance of the whole-picture parts.
    static float distance(const std::vector<float>& a, const std::vector<float>& b);
    // L2 distance of the whole-picture parts the same-picture tier compares (not the brightness
    // parts, which a crop moves more than the middle does).
    static float sameDistance(const std::vector<float>& a, const std::vector<float>& b);
    // L2 distance of the middle parts: the closest of the same sizes and either smaller middle
    // against the other's larger one. 0 for descriptors without middle parts.
    static float centreDistance(const std::vector<float>& a, const std::vector<float>& b);
    // Within the same-picture limits, as wholes and in the middle.
    static bool samePicture(const std::vector<float>& a, const std::vector<float>& b);

    static std::vector<std::vector<PhotoRecord>> timeClusters(std::vector<PhotoRecord> records);
    static void analyse(const std::vector<std::vector<PhotoRecord>>& clusters, DescriptorCache* cache, PhotoRun& run,
                        const std::function<bool()>& isCancelled);
    static void formGroups(const std::vector<PhotoRecord>& cluster, const std::map<Uuid, PhotoDescriptor>& descriptors,
                           std::vector<PhotoGroup>& groups, PhotoScanStats& stats,
                           float groupingDistance = kGroupingDistance);
};

// Descriptors of photos already analysed, by (inode, mtime, size); one file per volume and revision.
class DescriptorCache {
public:
    struct Key {
        uint64_t fileID = 0;
        int64_t mtimeNsec = 0;
        int64_t size = 0;
        auto operator<=>(const Key&) const = default;
    };
    static constexpr size_t kMaxEntries = 20000;

    DescriptorCache(const std::string& key, int revision);
    // A cache at an explicit file (tests, the bench driver).
    DescriptorCache(const std::string& key, int revision, const std::string& folder);

    std::optional<std::vector<float>> lookup(const Key& key) const;
    void store(const PhotoDescriptor& print, const Key& key);
    void save();
    void load(const std::string& bytes);

    const std::string& filePath() const { return filePath_; }
    int revision() const { return revision_; }
    size_t count() const;
    static std::string fileName(int revision, const std::string& key);

private:
    mutable std::mutex lock_;
    std::map<Key, std::vector<float>> map_;
    std::vector<Key> order_;
    bool dirty_ = false;
    std::string filePath_;
    int revision_;
    int elementCount_ = 0;
};

} // namespace velmora
