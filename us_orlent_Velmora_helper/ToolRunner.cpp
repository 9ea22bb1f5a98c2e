/*
 * Wraps runProcess for running system tools as root. isExecutableFile gates both entry points.
 * runTool merges stderr, allows five seconds of grace after the limit, and turns the run into an
 * OkMessage. runWithTimeout captures at most 64 MiB of stdout and answers "" on any failure.
 */
#include "us_orlent_Velmora_helper/ToolRunner.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Process.h"
#include "platform/SystemLog.h"
#include "platform/Utf8.h"

namespace velmora::helper {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to an executable regular file passes.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

OkMessage runTool(const std::string& path, const std::vector<std::string>& arguments, std::chrono::seconds limit) {
    if (!isExecutableFile(path)) return {false, path + " is not available on this system."};
    ProcessOptions options;
    options.timeout = limit;
    options.grace = std::chrono::seconds(5);
    options.mergeStderr = true;
    auto r = runProcess(path, arguments, options);
    if (!r.started) return {false, std::strerror(r.startError)};
    bool ok = r.succeeded();
    // The signal number when the tool was killed, otherwise its exit code.
    int code = r.termSignal != 0 ? r.termSignal : r.exitCode;
    // UTF-8 output is answered even when the run failed, along with the failure flag.
    if (!r.out.empty() && isValidUtf8(r.out)) return {ok, std::move(r.out)};
    if (!ok) return {false, "Exited with code " + std::to_string(code) + "."};
    return {true, "Done."};
}

std::string runWithTimeout(const std::string& path, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit) {
    if (!isExecutableFile(path)) return {};
    ProcessOptions options;
    options.timeout = limit;
    // 64 << 20 is 67,108,864 bytes.
    options.maxCapture = 64u << 20;
    auto r = runProcess(path, arguments, options);
    if (!r.started) return {};
    if (r.timedOut || r.termSignal != 0 || r.exitCode != 0) {
        systemLog(LogComponent::helper, path + " failed or timed out");
        return {};
    }
    return isValidUtf8(r.out) ? r.out : std::string();
}

} // namespace velmora::helper
