/*
 * Runs external tools with a time limit and reduces the outcome to an exit status and text output;
 * runTool looks the tool up in ToolTable before handing it to run.
 */
#include "Velmora/Inventory/Shell.h"

#include <chrono>
#include <cmath>

#include "platform/Process.h"
#include "platform/ToolTable.h"
#include "platform/Utf8.h"

namespace velmora {

Shell::Result Shell::run(const std::string& executable, const std::vector<std::string>& arguments, double timeout) {
    ProcessOptions options;
    // Seconds become whole milliseconds, at least one: 20 gives 20000 ms, and 0.0004 rounds to 0
    // and is raised to 1 ms.
    options.timeout = std::chrono::milliseconds(std::max<int64_t>(1, int64_t(std::llround(timeout * 1000))));
    options.grace = std::chrono::seconds(2);
    options.cancel = CancellationToken(); // a time-bounded run finishes even in a cancelled scan
    options.mergeStderr = true;
    ProcessResult r = runProcess(executable, arguments, options);

    Result result;
    // A process that never started returns the default Result.
    if (!r.started) return result;
    // A run ended by a signal, a timeout included, reports -1 instead of an exit code.
    result.status = r.termSignal != 0 ? -1 : r.exitCode;
    // Output that isn't valid UTF-8 is dropped rather than passed on.
    if (isValidUtf8(r.out)) result.output = std::move(r.out);
    return result;
}

Shell::Result Shell::runTool(const std::string& tool, const std::vector<std::string>& arguments, double timeout) {
    auto path = ToolTable::path(tool);
    // A tool not in the table is never run.
    if (!path) return {};
    return run(*path, arguments, timeout);
}

} // namespace velmora
