#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "us_orlent_Velmora_helper/TrashOps.h"

// How the helper runs the system's command-line tools as root.
namespace velmora::helper {

// Runs a tool to its end with stdout and stderr on one pipe, interleaved as written.
// (true, output) or (true, "Done.") on status 0; (false, output) or (false, "Exited with code N.")
// otherwise; (false, path + " is not available on this system.") for a missing tool. A tool still
// running after `limit` is stopped (SIGTERM, then SIGKILL) and counts as failed.
OkMessage runTool(const std::string& path, const std::vector<std::string>& arguments,
                  std::chrono::seconds limit = std::chrono::hours(2));

// Runs a tool for its standard output alone (standard error discarded), stopping it after `limit`.
// Any failure — missing tool, failed start, non-zero status, a signal, the time limit, output that
// is not UTF-8 — gives the empty string; a failed run or time-out is logged.
std::string runWithTimeout(const std::string& path, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit);

bool isExecutableFile(const std::string& path);

} // namespace velmora::helper
