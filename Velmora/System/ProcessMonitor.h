#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The process table for the process list: every process with its memory and CPU figures read
// from /proc, and the actions on one process (signals through a pidfd, a nice value on every
// thread). Stateless: every call works on its arguments and the system.
namespace velmora {

// The priorities offered for a process, in this order.
enum class PriorityBand { high, normal, low };
inline constexpr PriorityBand kPriorityBands[] = {PriorityBand::high, PriorityBand::normal, PriorityBand::low};
int32_t niceValue(PriorityBand band); // -10, 0, 10
std::string_view rawValue(PriorityBand band);
std::optional<PriorityBand> priorityBand(std::string_view raw);
std::string_view label(PriorityBand band); // "High", "Normal", "Low"

// One row of the process list.
struct RunningProcess {
    int32_t id = 0;
    std::string name;
    std::string path; // "" when the executable can't be read
    std::optional<std::string> bundleID;
    std::optional<int64_t> memory; // resident bytes
    std::optional<double> cpu;     // percent of one core
    uint32_t uid = 0;              // effective user
    int32_t nice = 0;
    bool isApp = false;        // it has a window on the desktop
    bool isRegularApp = false; // and one of them is an ordinary (taskbar) window
    std::optional<bool> isResponding;
    uint64_t startTicks = 0; // the kernel's start time of the process: tells a reused pid apart
    bool operator==(const RunningProcess&) const = default;
};

namespace ProcessMonitor {

// The CPU time of one process at one moment (seconds on the continuous clock), with what the
// next snapshot may reuse while the process has not run another program: its executable path.
struct ProcessCPUSample {
    double cpuSeconds = 0;
    double at = 0;
    // Start time, code addresses and kernel name as read with the figures: a change means a new
    // program (or a new process on the same pid).
    struct ExecMark {
        uint64_t startTicks = 0, startCode = 0, endCode = 0;
        std::string comm;
        bool operator==(const ExecMark&) const = default;
    } mark;
    std::string path;
    // Two samples are equal when their figures are.
    bool operator==(const ProcessCPUSample& o) const { return cpuSeconds == o.cpuSeconds && at == o.at; }
};
using Samples = std::unordered_map<int32_t, ProcessCPUSample>;

// Figures of processes the user may not read, from the privileged helper.
struct HelperFigure {
    int64_t rss = 0;
    uint64_t cpuNanos = 0;
};
using HelperFigures = std::unordered_map<int32_t, HelperFigure>;

// What the desktop knows of a process with a window.
struct ApplicationRecord {
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleID;
    bool regular = false; // an ordinary window that shows in the taskbar
    bool finishedLaunching = true;
};
using Applications = std::unordered_map<int32_t, ApplicationRecord>;

struct Snapshot {
    std::vector<RunningProcess> processes; // in /proc's order
    Samples samples;                       // one per process whose CPU time was read
};

// Reads every process under `procRoot` (tests point it at a fixture folder). `now` is seconds on
// the continuous clock.
Snapshot snapshot(const Samples& previous, double now, const HelperFigures& helper,
                  const Applications& applications = {}, const std::string& procRoot = "/proc");

struct ActionResult {
    enum Kind { done, needsHelper, failed } kind = done;
    std::string message; // failed only: a sentence for the user
    bool operator==(const ActionResult&) const = default;
};

// Signals through a pidfd; a process that exited (or whose pid now belongs to another process)
// counts as done.
ActionResult signal(const RunningProcess& process, int signalNumber);
// SIGTERM: desktop programs save and leave on it.
ActionResult quit(const RunningProcess& process);
// Sets the band's nice value on every thread of the process.
ActionResult setPriority(const RunningProcess& process, PriorityBand band);

} // namespace ProcessMonitor

} // namespace velmora
