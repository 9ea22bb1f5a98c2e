// One refresh of the process list over this machine's process table, topped up with sleeping
// children to about 500 processes (--processes N for another count).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>

#include "Velmora/System/ProcessMonitor.h"
#include "Velmora/SystemScreens/ProcessListModel.h"
#include "platform/Clock.h"

using namespace velmora;

namespace {

double now() { return std::chrono::duration<double>(Clock::shared().uptime()).count(); }

// Sleeping children that make up the count; ended at exit.
struct Population {
    std::vector<pid_t> children;
    explicit Population(size_t target) {
        size_t present = ProcessMonitor::snapshot({}, now(), {}).processes.size();
        for (size_t i = present; i < target; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                for (;;) pause();
            }
            if (pid > 0) children.push_back(pid);
        }
    }
    ~Population() {
        for (pid_t pid : children) kill(pid, SIGKILL);
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
    }
};

void snapshotOnly(benchmark::State& state) {
    ProcessMonitor::Samples samples;
    size_t count = 0;
    for (auto _ : state) {
        auto snap = ProcessMonitor::snapshot(samples, now(), {});
        count = snap.processes.size();
        samples = std::move(snap.samples);
        benchmark::DoNotOptimize(samples);
    }
    state.counters["processes"] = double(count);
}

// What a timer tick costs: the sample, then the list's filter, order and rows.
void listRefresh(benchmark::State& state) {
    ProcessListModel list;
    list.setShowingSystem(true);
    list.setSort(state.range(0) == 0 ? "memory" : "name");
    ProcessMonitor::Samples samples;
    for (auto _ : state) {
        auto snap = ProcessMonitor::snapshot(samples, now(), {});
        samples = std::move(snap.samples);
        list.setProcesses(std::move(snap.processes));
        benchmark::DoNotOptimize(list.visibleCount());
    }
    state.counters["processes"] = double(list.sampledCount());
}

BENCHMARK(snapshotOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(listRefresh)->Arg(0)->Arg(1)->ArgName("byName")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    size_t target = 500;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--processes") == 0) target = size_t(std::atoi(argv[i + 1]));
    QCoreApplication app(argc, argv);
    Population population(target);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
