// Start-up to first frame: each iteration starts the probe (the app itself) headless, in a fresh
// home whose welcome has been seen, and times it from fork to the first frame it reports.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/FileOps.h"
#include "platform/Places.h"

namespace {

std::string makeHome() {
    char pattern[] = "/tmp/velmora-startup-XXXXXX";
    std::string home = mkdtemp(pattern);
    std::string config = home + "/.config/Velmora";
    std::system(("mkdir -p '" + config + "' '" + home + "/root'").c_str());
    velmora::fileops::writeFileAtomically(config + "/defaults.json", R"({"onboardingComplete":true})");
    return home;
}

// Starts the probe and answers the seconds until it reported its first frame (negative: it failed).
double startOnce(const std::string& home) {
    int out[2];
    if (pipe(out) != 0) return -1;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("VELMORA_HOME", home.c_str(), 1);
        setenv("VELMORA_SYSTEM_ROOT", (home + "/root").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        execl(VELMORA_STARTUP_PROBE, VELMORA_STARTUP_PROBE, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while (text.find("first-frame") == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    auto end = std::chrono::steady_clock::now();
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (text.find("first-frame") == std::string::npos) return -1;
    return std::chrono::duration<double>(end - start).count();
}

void StartupToFirstFrame(benchmark::State& state) {
    std::string home = makeHome();
    startOnce(home); // warms the file cache
    for (auto _ : state) {
        double seconds = startOnce(home);
        if (seconds < 0) {
            state.SkipWithError("the app did not draw a frame");
            break;
        }
        state.SetIterationTime(seconds);
    }
    std::system(("rm -rf '" + home + "'").c_str());
}
BENCHMARK(StartupToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
