// Builds a folder of FILES small files (default 50,000) and an identical copy, warms the rule's
// fingerprint index with one planning pass, then times (1) a planning pass against the unchanged
// destination and (2) `rclone check` of the same pair. Prints both and exits 1 when planning is
// not the cheaper of the two. Everything lives in a temporary folder removed at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "VelmoraSync/SyncEngine.h"
#include "VelmoraSync/SyncPlanner.h"
#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/ToolTable.h"

using namespace velmora;
using namespace velmora::sync;
namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv) {
    long files = argc > 1 ? std::atol(argv[1]) : 50000;
    auto rclone = ToolTable::path("rclone");
    if (!rclone || files <= 0) {
        std::fprintf(stderr, "usage: %s [FILES] (needs rclone)\n", argv[0]);
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-sync-bench-XXXXXX";
    if (!mkdtemp(root.data())) return 2;
    std::string source = root + "/source", destination = root + "/destination", support = root + "/support";
    std::string body(4096, 'x');
    for (long i = 0; i < files; ++i) {
        std::string folder = source + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0) fileops::createDirectories(folder);
        std::string content = body + std::to_string(i);
        FILE* f = std::fopen((folder + "/f" + std::to_string(i) + ".txt").c_str(), "w");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    // The copy keeps modification times, as a finished sync leaves them.
    runProcess("/bin/cp", {"-a", source, destination});

    planner::PlanRequest request;
    request.rclone = *rclone;
    request.sourceRoot = source;
    request.destinationRoot = destination;
    request.filterArguments = excludeArguments(SyncJob{});
    request.scratchFolder = support + "/work";
    request.supportFolder = support;
    FingerprintIndex index;
    RunHandle handle;
    auto warm = std::chrono::steady_clock::now();
    auto first = planner::plan(request, index, {}, handle);
    double firstPass = seconds(warm);

    auto start = std::chrono::steady_clock::now();
    auto plan = planner::plan(request, index, {}, handle);
    double planning = seconds(start);

    ProcessOptions o;
    static_cast<SpawnOptions&>(o) = rcloneSpawnOptions(support);
    start = std::chrono::steady_clock::now();
    auto check = runProcess(*rclone, {"check", source, destination}, o);
    double checking = seconds(start);

    std::printf("files                 %ld\n", files);
    std::printf("first pass (hashing)  %.2f s, %lld read\n", firstPass, static_cast<long long>(first.rehashed));
    std::printf("planning, unchanged   %.2f s, %lld read, %zu to copy, %zu extra\n", planning,
                static_cast<long long>(plan.rehashed), plan.transfers.size(), plan.extras.size());
    std::printf("rclone check          %.2f s (exit %d)\n", checking, check.exitCode);
    std::printf("planning / check      %.2f\n", checking > 0 ? planning / checking : 0.0);
    std::error_code ec;
    fs::remove_all(root, ec);
    bool ok = plan.transfers.empty() && plan.extras.empty() && plan.rehashed == 0 && check.exitCode == 0;
    return ok && planning < checking ? 0 : 1;
}
