// velmora-photos-bench ROOT…: the similar-photo scan's pipeline (floor 1 byte, one volume per root,
// descriptor cache in VELMORA_PHOTOS_CACHE or none), printing each group on one line: its paths
// sorted and separated by tabs, the lines sorted. Statistics go to standard error.
//
// velmora-photos-bench --make-fixture DIR SHOTS: writes a generated photo set (see PhotoFixtures.h)
// and its truth (DIR/truth.tsv: one related set per line).
// velmora-photos-bench --calibrate DIR: writes a fixture, prints the distance spread of same,
// burst and unrelated pairs and precision/recall of pairs for a range of thresholds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <QGuiApplication>

#include "Velmora/Duplicates/ImageSimilarity.h"
#include "Velmora/Duplicates/PhotoScan.h"
#include "platform/Places.h"
#include "tests/Duplicates/PhotoFixtures.h"

using namespace velmora;

namespace {

int makeFixture(const std::string& dir, int shots) {
    test::PhotoFixtureOptions o;
    o.shots = shots;
    o.loners = shots;
    auto fixture = test::writePhotoFixture(dir, o);
    std::ofstream truth(dir + "/truth.tsv");
    for (const auto& group : fixture.expectedGroups()) {
        std::string line;
        for (const auto& p : group) line += (line.empty() ? "" : "\t") + p;
        truth << line << "\n";
    }
    std::fprintf(stderr, "%zu photos\n", fixture.photos.size());
    return 0;
}

int calibrate(const std::string& dir) {
    test::PhotoFixtureOptions o;
    o.shots = 12;
    o.loners = 12;
    o.burstFrames = 3;
    auto fixture = test::writePhotoFixture(dir, o);
    std::map<std::string, std::vector<float>> prints;
    for (const auto& p : fixture.photos)
        if (auto d = ImageSimilarity::featurePrint(p.path)) prints[p.path] = d->floats;
    const auto same = fixture.samePairs();
    const auto related = fixture.relatedPairs();
    std::vector<float> dSame, dBurst, dOther;
    for (auto a = prints.begin(); a != prints.end(); ++a)
        for (auto b = std::next(a); b != prints.end(); ++b) {
            float d = ImageSimilarity::distance(a->second, b->second);
            auto key = std::pair(a->first, b->first);
            (same.count(key) ? dSame : related.count(key) ? dBurst : dOther).push_back(d);
        }
    auto spread = [](const char* name, std::vector<float> v) {
        std::sort(v.begin(), v.end());
        if (v.empty()) return;
        std::printf("%-9s n=%5zu min %.3f p05 %.3f median %.3f p95 %.3f max %.3f\n", name, v.size(), v.front(),
                    v[v.size() / 20], v[v.size() / 2], v[v.size() * 19 / 20], v.back());
    };
    spread("same", dSame);
    spread("burst", dBurst);
    spread("unrelated", dOther);
    auto score = [](const std::vector<float>& positives, const std::vector<float>& negatives, float t) {
        double tp = double(std::count_if(positives.begin(), positives.end(), [&](float d) { return d <= t; }));
        double fp = double(std::count_if(negatives.begin(), negatives.end(), [&](float d) { return d <= t; }));
        return std::pair(tp + fp > 0 ? tp / (tp + fp) : 1.0, positives.empty() ? 1.0 : tp / double(positives.size()));
    };
    std::vector<float> relatedAll = dSame;
    relatedAll.insert(relatedAll.end(), dBurst.begin(), dBurst.end());
    std::vector<float> notSame = dBurst;
    notSame.insert(notSame.end(), dOther.begin(), dOther.end());
    for (float t : {0.05f, 0.08f, 0.1f, 0.12f, 0.15f, 0.2f, 0.25f, 0.3f, 0.35f, 0.4f, 0.5f}) {
        auto [ps, rs] = score(dSame, notSame, t);
        auto [pr, rr] = score(relatedAll, dOther, t);
        std::printf("t=%.2f same: precision %.3f recall %.3f | related: precision %.3f recall %.3f\n", t, ps, rs, pr,
                    rr);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication::setAttribute(Qt::AA_PluginApplication); // image plugins only, no display
    int qargc = 1;
    QCoreApplication app(qargc, argv);
    if (argc == 4 && std::string(argv[1]) == "--make-fixture") return makeFixture(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::string(argv[1]) == "--calibrate") return calibrate(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmora-photos-bench ROOT...\n");
        return 2;
    }
    FileInventory::Options options;
    for (int i = 1; i < argc; ++i) options.roots.push_back(places::standardizePath(argv[i]));
    options.minimumSize = 1;
    options.home = places::realHomeDirectory();
    options.singleVolume = true;
    std::optional<std::string> cacheKey;
    std::string cacheFolder;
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
        std::string line;
        for (const auto& p : paths) line += (line.empty() ? "" : "\t") + p;
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    const auto& s = report.stats;
    std::fprintf(stderr,
                 "photos %d clusters %d computed %d cached %d unreadable %d comparisons %d groups %d seconds %.3f\n",
                 s.photosFound, s.clusters, s.descriptorsComputed, s.descriptorsFromCache, s.unreadable, s.comparisons,
                 s.groups, std::chrono::duration<double>(t1 - t0).count());
    return 0;
}
