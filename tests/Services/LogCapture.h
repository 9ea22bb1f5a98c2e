#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SystemLog.h"

namespace velmora::test {

// Collects the system log's lines while alive.
struct LogCapture {
    std::mutex m;
    std::vector<std::string> lines;
    LogCapture() {
        setSystemLogSink([this](std::string_view l) {
            std::lock_guard lock(m);
            lines.emplace_back(l);
        });
    }
    ~LogCapture() { setSystemLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // The lines with `prefix`, whole.
    std::vector<std::string> withPrefix(std::string_view prefix) {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (auto& l : lines)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
    std::vector<std::string> helperLines() { return withPrefix("Velmora helper: "); }
    // The lines with `prefix`, without it, since the last take; forgets every line so far.
    std::vector<std::string> take(std::string_view prefix) {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (auto& l : lines)
            if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
        lines.clear();
        return out;
    }
};

} // namespace velmora::test
