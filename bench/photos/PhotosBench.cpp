// velmora-photos-bench ROOT…: the similar-photo scan's pipeline (floor 1 byte, one volume per root,
// descriptor cache in VELMORA_PHOTOS_CACHE or none), printing each group on one line: its paths
// sorted and separated by tabs, the lines sorted. Statistics go to standard error. With --same it
// prints instead each pair of one group that is the same picture.
//
// velmora-photos-bench --make-fixture DIR SHOTS [--grey]: writes a generated photo set (see PhotoFixtures.h)
// and its truth (DIR/truth.tsv: one related set per line).
// velmora-photos-bench --calibrate DIR [SHOTS] [--grey]: writes a fixture, prints the distance spread of same,
// burst and unrelated pairs and precision/recall of pairs for a range of thresholds. --grey makes
// every scene black and white.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QGuiApplication>

#include "Velmora/Duplicates/ImageSimilarity.h"
#include "Velmora/Duplicates/PhotoScan.h"
#include "platform/Places.h"
#include "tests/Duplicates/PhotoFixtures.h"

using namespace velmora;

namespace {

// Writes the generated set with as many loners as shots, then two truth files in the same format:
// the related groups and the same-picture groups. It always returns 0 and prints the photo count
// to standard error.
int makeFixture(const std::string& dir, int shots, bool grey) {
    test::PhotoFixtureOptions o;
    o.grey = grey;
    o.shots = shots;
    o.loners = shots;
    auto fixture = test::writePhotoFixture(dir, o);
    // Groups arrive as a set of sets, so the lines come out sorted and so do the tab-separated
    // paths inside each line.
    auto write = [](const std::string& file, const std::set<std::set<std::string>>& groups) {
        std::ofstream out(file);
        for (const auto& group : groups) {
            std::string line;
            for (const auto& p : group) line += (line.empty() ? "" : "\t") + p;
            out << line << "\n";
        }
    };
    write(dir + "/truth.tsv", fixture.expectedGroups());
    write(dir + "/truth-same.tsv", fixture.samePictureGroups());
    std::fprintf(stderr, "%zu photos\n", fixture.photos.size());
    return 0;
}

// Builds a fixture with three frames per burst, then scores every pair of readable photos by three
// distances. It prints the spread of each distance per kind of pair, and then precision and recall
// for a sweep of thresholds and for the chosen constants.
int calibrate(const std::string& dir, int shots, bool grey) {
    test::PhotoFixtureOptions o;
    o.grey = grey;
    o.shots = shots;
    o.loners = shots;
    o.burstFrames = 3;
    auto fixture = test::writePhotoFixture(dir, o);
    std::map<std::string, std::vector<float>> prints;
    for (const auto& p : fixture.photos)
        if (auto d = ImageSimilarity::featurePrint(p.path)) prints[p.path] = d->floats;
    const auto same = fixture.samePairs();
    const auto related = fixture.relatedPairs();
    std::map<std::string, const test::PhotoFixture::Photo*> byPath;
    for (const auto& p : fixture.photos) byPath[p.path] = &p;
    enum Kind { samePicture, burst, unrelated };
    struct Pair {
        float whole, centre, sameWhole;
        Kind kind;
    };
    std::vector<Pair> pairs;
    // Same pairs by their variants, burst pairs by frames apart.
    std::map<std::string, std::pair<std::vector<float>, std::vector<float>>> byKind;
    // Each unordered pair is visited once, because b starts just after a. Ten prints give 45
    // pairs.
    for (auto a = prints.begin(); a != prints.end(); ++a)
        for (auto b = std::next(a); b != prints.end(); ++b) {
            // The same-picture test is made first, so a pair listed as both same and related
            // counts as samePicture.
            const Pair p{ImageSimilarity::distance(a->second, b->second),
                         ImageSimilarity::centreDistance(a->second, b->second),
                         ImageSimilarity::sameDistance(a->second, b->second),
                         same.count({a->first, b->first})      ? samePicture
                         : related.count({a->first, b->first}) ? burst
                                                               : unrelated};
            pairs.push_back(p);
            const auto &pa = *byPath[a->first], &pb = *byPath[b->first];
            // Variant names are put in min-max order so "a-b" and "b-a" share one row. Bursts are
            // keyed by the absolute frame difference.
            std::string kind = p.kind == samePicture
                                   ? "same " + std::min(pa.variant, pb.variant) + "-" + std::max(pa.variant, pb.variant)
                               : p.kind == burst ? "burst " + std::to_string(std::abs(pa.frame - pb.frame)) + " apart"
                                                 : "unrelated";
            byKind[kind].first.push_back(p.whole);
            byKind[kind].second.push_back(p.centre);
        }
    // The vector is taken by value and sorted here. Percentiles are plain indexes: with n=100, p05
    // is v[5], the median is v[50] and p95 is v[95]. With n=1 every column shows v[0]. An empty
    // vector prints nothing.
    auto spread = [](const std::string& name, std::vector<float> v) {
        std::sort(v.begin(), v.end());
        if (v.empty()) return;
        std::printf("%-30s n=%6zu min %.3f p05 %.3f median %.3f p95 %.3f max %.3f\n", name.c_str(), v.size(), v.front(),
                    v[v.size() / 20], v[v.size() / 2], v[v.size() * 19 / 20], v.back());
    };
    for (const auto& [kind, v] : byKind) {
        spread(kind + " whole", v.first);
        spread(kind + " middle", v.second);
    }
    // Precision and recall of the pairs a rule accepts, against the pairs of the given kinds.
    auto score = [&](auto accepts, std::initializer_list<Kind> positive) {
        // Precision is tp/(tp+fp) and recall is tp over all positive pairs. For example, 8
        // accepted pairs of which 6 are positive, out of 10 positives, give 0.75 and 0.6. If
        // nothing is accepted, precision is 1.0; if there are no positives, recall is 1.0.
        double tp = 0, fp = 0, all = 0;
        for (const auto& p : pairs) {
            const bool pos = std::find(positive.begin(), positive.end(), p.kind) != positive.end();
            all += pos;
            if (accepts(p)) (pos ? tp : fp) += 1;
        }
        return std::pair(tp + fp > 0 ? tp / (tp + fp) : 1.0, all > 0 ? tp / all : 1.0);
    };
    // For grouping, only the whole-picture distance is used, and burst pairs count as hits
    // alongside same-picture pairs.
    for (float t : {0.1f, 0.2f, 0.3f, 0.35f, 0.38f, 0.4f, 0.42f, 0.45f, 0.5f}) {
        auto [p, r] = score([t](const Pair& x) { return x.whole <= t; }, {samePicture, burst});
        std::printf("grouping %.2f: precision %.3f recall %.3f\n", t, p, r);
    }
    for (float t : {0.05f, 0.08f, 0.1f, 0.12f, 0.14f, 0.16f, 0.2f}) {
        auto [p, r] = score([t](const Pair& x) { return x.sameWhole <= t; }, {samePicture});
        std::printf("same picture %.2f: precision %.3f recall %.3f |", t, p, r);
        // Each row adds a middle-distance bound on top of the same-picture threshold, and prints
        // precision/recall for each bound on the same line.
        for (float c : {0.03f, 0.05f, 0.07f, 0.1f, 0.13f, 0.16f, 0.2f}) {
            auto [pc, rc] = score([t, c](const Pair& x) { return x.sameWhole <= t && x.centre <= c; }, {samePicture});
            std::printf(" middle %.2f: %.3f/%.3f", c, pc, rc);
        }
        std::printf("\n");
    }
    // The constants the scan actually uses, scored with the same rule and positives as the sweep
    // above.
    auto [p, r] = score(
        [](const Pair& x) {
            return x.sameWhole <= ImageSimilarity::kSameImageDistance &&
                   x.centre <= ImageSimilarity::kSameCentreDistance;
        },
        {samePicture});
    std::printf("chosen: same picture %.2f, middle %.2f: precision %.3f recall %.3f\n",
                double(ImageSimilarity::kSameImageDistance), double(ImageSimilarity::kSameCentreDistance), p, r);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication::setAttribute(Qt::AA_PluginApplication); // image plugins only, no display
    int qargc = 1;
    // Qt is given only the program name, so bench arguments such as --same never reach its parser.
    QCoreApplication app(qargc, argv);
    // --grey is recognised only as the last argument and only when there are at least two others.
    // It is dropped by shortening argc, so the mode checks below count arguments without it.
    const bool grey = argc > 2 && std::string(argv[argc - 1]) == "--grey";
    if (grey) --argc;
    if (argc == 4 && std::string(argv[1]) == "--make-fixture") return makeFixture(argv[2], std::atoi(argv[3]), grey);
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--calibrate")
        return calibrate(argv[2], argc == 4 ? std::atoi(argv[3]) : 12, grey);
    const bool samePairs = argc > 1 && std::string(argv[1]) == "--same";
    // --same still needs at least one root after it.
    if (argc < 2 + int(samePairs)) {
        std::fprintf(stderr, "usage: velmora-photos-bench [--same] ROOT...\n");
        return 2;
    }
    FileInventory::Options options;
    for (int i = 1 + int(samePairs); i < argc; ++i) options.roots.push_back(places::standardizePath(argv[i]));
    options.minimumSize = 1;
    options.home = places::realHomeDirectory();
    options.singleVolume = true;
    std::optional<std::string> cacheKey;
    std::string cacheFolder;
    // The descriptor cache is used only when the variable is set and non-empty. Otherwise cacheKey
    // stays empty and cacheFolder stays an empty string.
    if (const char* c = std::getenv("VELMORA_PHOTOS_CACHE"); c && *c) {
        cacheFolder = c;
        cacheKey = "bench";
    }
    TelemetryBox box(1, 0);
    auto t0 = std::chrono::steady_clock::now();
    PhotoReport report = PhotoScan::runPipeline(options, cacheKey, &box, cacheFolder);
    auto t1 = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    for (const auto& g : report.groups) {
        std::vector<std::string> paths;
        for (const auto& m : g.members) paths.push_back(m.path);
        std::sort(paths.begin(), paths.end());
        // Prints are recomputed here for each member. A path whose print fails gets an empty
        // vector, which is still compared with the others.
        if (samePairs) {
            // The pairs of one group that are the same picture, two paths a line.
            std::vector<std::vector<float>> prints;
            for (const auto& path : paths) {
                auto print = ImageSimilarity::featurePrint(path);
                prints.push_back(print ? print->floats : std::vector<float>{});
            }
            for (size_t a = 0; a < paths.size(); ++a)
                for (size_t b = a + 1; b < paths.size(); ++b)
                    if (ImageSimilarity::samePicture(prints[a], prints[b])) lines.push_back(paths[a] + "\t" + paths[b]);
            // In this mode the group line itself is not emitted, only its same-picture pairs.
            continue;
        }
        std::string line;
        for (const auto& p : paths) line += (line.empty() ? "" : "\t") + p;
        lines.push_back(std::move(line));
    }
    // Sorting all lines makes the output depend only on the groups found, not on the order the
    // pipeline reports them.
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    const auto& s = report.stats;
    // The statistics and elapsed time go to standard error so standard output holds only paths.
    // The time covers runPipeline alone, not the same-pair prints.
    std::fprintf(stderr,
                 "photos %d clusters %d computed %d cached %d unreadable %d comparisons %d groups %d seconds %.3f\n",
                 s.photosFound, s.clusters, s.descriptorsComputed, s.descriptorsFromCache, s.unreadable, s.comparisons,
                 s.groups, std::chrono::duration<double>(t1 - t0).count());
    return 0;
}
