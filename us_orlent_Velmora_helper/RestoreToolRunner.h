#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "us_orlent_Velmora_helper/CloneDisks.h"

// Runs the file copier of a contents clone (rsync with --info=progress2) and turns its progress
// lines into the client's progress: 10,000 units per volume.
namespace velmora::helper {

inline constexpr int64_t kVolumeUnits = 10000;

struct RestoreResult {
    bool ok = false;    // the copier exited with status 0
    std::string output; // the last 4,000 characters it printed, or why it couldn't start
};

// Runs `tool` with `arguments` for volume `index` of `count`, reporting `phase` progress from
// base index × 10,000; asks the copier to stop while the cancel flag is set. Once it has exited,
// reports ("copying", (index + 1) × 10,000, count × 10,000).
RestoreResult runRestore(const std::string& tool, const std::vector<std::string>& arguments, int index, int count,
                         const FlashControl& control, const std::string& phase = "copying");

// A progress line of rsync ("  1,234,567  45%  1.2MB/s  0:00:03 (xfr#3, to-chk=2/9)") → its
// fraction from 0 to 1; none for any other line.
std::optional<double> parseProgressLine(const std::string& line);

// The one line of a tool's output worth showing in a failure: the last that is not a progress
// or status line; the whole trimmed output when there is none.
std::string lastMeaningfulLine(const std::string& output);

} // namespace velmora::helper
