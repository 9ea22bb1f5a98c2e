// velmora-usage-bench [benchmark flags]: the cost of one level and one honeycomb frame.
// velmora-usage-bench --walk-latency ROOT: walks ROOT as the Disk Usage screen does and reports the
// longest gap between two ticks of a 60 Hz timer on the main thread (a frame is 16.7 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>

#include "Velmora/DiskModel/DiskExplorer.h"
#include "Velmora/UsageScreens/DiskUsageScreen.h"
#include "Velmora/UsageScreens/HoneycombChart.h"
#include "Velmora/UsageScreens/UsageBrowser.h"

using namespace velmora;

namespace {

std::vector<UsageNode> children(int n) {
    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> size(10, 3);
    std::vector<UsageNode> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        out[size_t(i)].title = "item" + std::to_string(i);
        out[size_t(i)].size = int64_t(size(rng));
        out[size_t(i)].kind = i % 3 ? UsageNode::Kind::file : UsageNode::Kind::directory;
    }
    return out;
}

void BM_BuildLevel(benchmark::State& state) {
    const auto kids = children(int(state.range(0)));
    int64_t total = 0;
    for (const auto& k : kids) total += k.size;
    for (auto _ : state) benchmark::DoNotOptimize(UsageLevel::build(kids, total, 340, 12));
}
BENCHMARK(BM_BuildLevel)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same folder as a walk leaves it: every child a folder with paths and 20 measured children of
// its own. A level holds summaries of its slices and its pool, so this costs what the flat one does.
void BM_BuildLevelOfWalkedFolder(benchmark::State& state) {
    auto kids = children(int(state.range(0)));
    int64_t total = 0;
    for (auto& k : kids) {
        k.kind = UsageNode::Kind::directory;
        k.url = "/home/someone/Projects/a-rather-long-folder-name/" + k.title;
        for (int i = 0; i < 20; ++i) {
            UsageNode g;
            g.title = "file" + std::to_string(i);
            g.url = *k.url + "/" + g.title;
            g.kind = UsageNode::Kind::file;
            g.size = k.size / 20;
            k.children.push_back(std::move(g));
        }
        total += k.size;
    }
    for (auto _ : state) benchmark::DoNotOptimize(UsageLevel::build(kids, total, 340, 12));
}
BENCHMARK(BM_BuildLevelOfWalkedFolder)->Arg(100000)->Unit(benchmark::kMillisecond);

// What the screen does when the tree changes while it stands on such a folder: the level, the
// honeycomb's level and the list rows, all rebuilt.
void BM_BrowserRefreshOf100kChildren(benchmark::State& state) {
    UsageNode root;
    root.title = "Folder";
    root.kind = UsageNode::Kind::directory;
    root.children = children(100000);
    for (auto& k : root.children) {
        k.url = "/home/someone/Projects/a-rather-long-folder-name/" + k.title;
        root.size += k.size;
    }
    UsageBrowser browser(340, 12);
    browser.setTree([&] { return &root; }, {}, {});
    browser.setFieldCells(874);
    for (auto _ : state) browser.refresh();
}
BENCHMARK(BM_BrowserRefreshOf100kChildren)->Unit(benchmark::kMillisecond);

// One honeycomb frame as the chart makes it: fit, re-divide, runs, every cell's vertices.
void frame(benchmark::State& state, const UsageLevel& level, double w, double h, double radius) {
    HoneycombFrame frame;
    for (auto _ : state) {
        const auto lattice = charts::fitLattice(w, h, radius);
        const auto runs = honeycombRuns(level, lattice.cellCount(), {});
        drawHoneycomb(frame, level, lattice, runs, {QString(), true, false, 1000.0});
        benchmark::DoNotOptimize(frame.fills.data());
    }
    state.counters["cells"] = charts::fitLattice(w, h, radius).cellCount();
}

// A frame of the level of a folder of 100,000 children (built once, as the browser keeps it).
void BM_FrameOf100kChildren(benchmark::State& state) {
    const auto kids = children(100000);
    int64_t total = 0;
    for (const auto& k : kids) total += k.size;
    frame(state, UsageLevel::build(kids, total, 340, 12), 840, 420, 12);
}
BENCHMARK(BM_FrameOf100kChildren)->Unit(benchmark::kMillisecond);

void BM_FrameOf5000Cells(benchmark::State& state) {
    const auto kids = children(40);
    int64_t total = 0;
    for (const auto& k : kids) total += k.size;
    // 1,000 × 700 points at radius 7.2: about 5,000 cells, every one pulsing (the costliest look).
    frame(state, UsageLevel::build(kids, total, 5000, 12), 1000, 700, 7.2);
}
BENCHMARK(BM_FrameOf5000Cells)->Unit(benchmark::kMillisecond);

void BM_HitTest(benchmark::State& state) {
    const auto lattice = charts::fitLattice(1000, 700, 7.2);
    double x = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(charts::cellIndex(lattice, {x, 350}));
        x = x > 1000 ? 0 : x + 0.7;
    }
}
BENCHMARK(BM_HitTest);

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Ticks a 60 Hz timer on the main thread and keeps the longest gap between two ticks. On a loaded
// machine a gap also holds time the thread waited for a processor, so it also keeps the longest
// stretch of work between two waits of the event loop in the thread's own processor time.
struct FrameClock {
    QElapsedTimer gap;
    qint64 worst = 0, ticks = 0;
    double busySince = 0, longestBusy = 0;
    QTimer timer;
    FrameClock() {
        timer.setInterval(16);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (ticks++ > 0) worst = std::max(worst, gap.elapsed());
            gap.restart();
        });
        auto* dispatcher = QAbstractEventDispatcher::instance();
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] { busySince = threadCpuMs(); });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                         [this] { longestBusy = std::max(longestBusy, threadCpuMs() - busySince); });
        busySince = threadCpuMs();
        gap.start();
        timer.start();
    }
    void reset() {
        worst = 0;
        ticks = 0;
        longestBusy = 0;
        busySince = threadCpuMs();
        gap.restart();
    }
};

// Runs the event loop until the explorer has started and then finished a walk.
void untilWalked(QGuiApplication& app, const DiskExplorer& explorer) {
    bool started = false;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        started = started || explorer.scanningPath().has_value();
        if (started && !explorer.scanningPath() && !explorer.fileTask()) app.quit();
    });
    poll.start();
    app.exec();
}

// The screen as the window holds it: its browser feeding a laid-out honeycomb. Three walks: the
// first of the volume, "Measure Again" at its top, and the re-measure of its largest folder.
int walkLatency(int argc, char** argv, const char* root) {
    QGuiApplication app(argc, argv);
    DiskUsageScreen screen;
    HoneycombChart chart;
    chart.setSize({840, 420});
    chart.setLevel(screen.browser()->fieldLevelModel());
    FrameClock frames;
    QElapsedTimer clock;
    auto report = [&](const char* what) {
        std::printf("%-37s %5.2f s, %4lld frame ticks, longest gap %3lld ms, longest main-thread work %5.1f ms "
                    "(a frame is 16.7 ms)\n",
                    what, double(clock.elapsed()) / 1000, (long long)frames.ticks, (long long)frames.worst,
                    frames.longestBusy);
        std::fflush(stdout);
    };

    clock.start();
    screen.selectVolume(QString::fromUtf8(root));
    DiskExplorer* explorer = screen.explorer();
    if (!explorer) return 1;
    untilWalked(app, *explorer);
    report("first walk of the volume:");

    screen.browser()->navigate({"Used"});
    frames.reset();
    clock.restart();
    screen.measureAgain();
    untilWalked(app, *explorer);
    report("measure again at the top:");

    const UsageNode* used = explorer->root().find({"Used"});
    if (!used || used->children.empty()) return 0;
    screen.browser()->navigate({"Used", QString::fromStdString(used->children.front().title)});
    frames.reset();
    clock.restart();
    screen.measureAgain();
    untilWalked(app, *explorer);
    report("measure again in its largest folder:");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--walk-latency") == 0) {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return walkLatency(argc, argv, argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
