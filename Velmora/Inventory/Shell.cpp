#include "Velmora/Inventory/Shell.h"

#include <chrono>
#include <cmath>

#include "platform/Process.h"
#include "platform/ToolTable.h"

namespace velmora {

bool isValidUtf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) { ++i; continue; }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

Shell::Result Shell::run(const std::string& executable, const std::vector<std::string>& arguments, double timeout) {
    // Both streams are collected line by line in the order they arrive, so the text reads as
    // though they had shared one pipe.
    struct Line {
        bool err;
        std::string text;
    };
    std::vector<Line> lines;
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(std::max<int64_t>(1, int64_t(std::llround(timeout * 1000))));
    options.grace = std::chrono::seconds(2);
    options.cancel = CancellationToken(); // a time-bounded run finishes even in a cancelled scan
    options.onStdoutLine = [&](std::string_view l) { lines.push_back({false, std::string(l)}); };
    options.onStderrLine = [&](std::string_view l) { lines.push_back({true, std::string(l)}); };
    ProcessResult r = runProcess(executable, arguments, options);

    Result result;
    if (!r.started) return result;
    result.status = r.termSignal != 0 ? -1 : r.exitCode;

    // The last line of a stream that did not end with a line feed was delivered without one.
    auto lastOf = [&](bool err) -> const Line* {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->err == err) return &*it;
        return nullptr;
    };
    const Line* outTail = (!r.out.empty() && r.out.back() != '\n') ? lastOf(false) : nullptr;
    const Line* errTail = (!r.err.empty() && r.err.back() != '\n') ? lastOf(true) : nullptr;
    std::string text;
    text.reserve(r.out.size() + r.err.size());
    for (auto& line : lines) {
        text += line.text;
        if (&line != outTail && &line != errTail) text += '\n';
    }
    if (isValidUtf8(text)) result.output = std::move(text);
    return result;
}

Shell::Result Shell::runTool(const std::string& tool, const std::vector<std::string>& arguments, double timeout) {
    auto path = ToolTable::path(tool);
    if (!path) return {};
    return run(*path, arguments, timeout);
}

} // namespace velmora
