/*
 * Runs a copier as a child with stderr merged into stdout and polls its output every 250 ms, so a
 * cancel is seen even while it is silent. Complete lines of its output are fed to
 * parseProgressLine and turned into absolute progress units; the last kTail characters are kept
 * for the result. parseProgressLine and lastMeaningfulLine work on strings alone: one recognises a
 * progress line, the other picks the line worth showing after a failure by skipping progress and
 * status lines.
 */
#include "us_orlent_Velmora_helper/RestoreToolRunner.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "platform/Process.h"
#include "platform/Utf8.h"

namespace velmora::helper {

namespace {
constexpr size_t kTail = 4000;

std::string trim(const std::string& s, const char* spaces) {
    const auto b = s.find_first_not_of(spaces);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(spaces) - b + 1);
}

// Four capitals before the first tab: a status code line.
bool isStatusLine(const std::string& line) {
    // The head is everything before the first tab, or the whole line when there is no tab.
    const std::string head = line.substr(0, line.find('\t'));
    if (head.size() != 4) return false;
    for (char c : head)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

// Both '\r' and '\n' end a line, so "\r\n" yields an extra empty line, which callers skip. The
// text after the last break is always pushed, so "" gives one empty line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            lines.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    lines.push_back(std::move(cur));
    return lines;
}
} // namespace

std::optional<double> parseProgressLine(const std::string& line) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
    }
    // Needs bytes done, percentage, rate and elapsed time.
    if (fields.size() < 4) return std::nullopt;
    // Bytes done (digits and grouping commas), then a whole percentage.
    for (char c : fields[0])
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != ',') return std::nullopt;
    const std::string& pct = fields[1];
    // At least one digit must come before '%'.
    if (pct.size() < 2 || pct.back() != '%') return std::nullopt;
    double value = 0;
    for (size_t k = 0; k + 1 < pct.size(); ++k) {
        if (!std::isdigit(static_cast<unsigned char>(pct[k]))) return std::nullopt;
        value = value * 10 + (pct[k] - '0');
    }
    if (fields[3].find(':') == std::string::npos) return std::nullopt;
    // For example, "45%" gives 0.45; anything over 100% is capped at 1.
    return std::min(1.0, value / 100.0);
}

std::string lastMeaningfulLine(const std::string& output) {
    const std::string trimmed = trim(output, " \t\r\n");
    std::string last;
    for (const auto& raw : splitLines(trimmed)) {
        const std::string line = trim(raw, " \t");
        if (line.empty() || isStatusLine(line) || parseProgressLine(line)) continue;
        last = line;
    }
    return last.empty() ? trimmed : last;
}

RestoreResult runRestore(const std::string& tool, const std::vector<std::string>& arguments, int index, int count,
                         const FlashControl& control, const std::string& phase) {
    SpawnOptions options;
    options.mergeStderr = true;
    int error = 0;
    auto child = ChildProcess::start(tool, arguments, options, &error);
    if (!child) return {false, std::strerror(error)};
    // For volume index 2 of count 3, base is 20,000 and total 30,000, so 45% reports 24,500.
    const int64_t base = int64_t(index) * kVolumeUnits, total = int64_t(count) * kVolumeUnits;
    std::string tail, pending;
    char buf[16384];
    for (;;) {
        // A copier that prints nothing for a while must still see a cancel.
        pollfd p{child->stdoutFd(), POLLIN, 0};
        int ready = poll(&p, 1, 250);
        if (ready < 0 && errno == EINTR) continue;
        // SIGTERM is sent again on each round while the cancel stays set.
        if (control.isCancelled()) child->signal(SIGTERM);
        if (ready == 0) continue;
        ssize_t n = read(child->stdoutFd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the loop; the child is then reaped below.
        if (n <= 0) break;
        std::string text(buf, size_t(n));
        // A chunk that is not valid UTF-8 on its own is dropped from both the tail and the pending
        // text.
        if (!isValidUtf8(text)) text.clear();
        tail += text;
        if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
        pending += text;
        size_t cut;
        while ((cut = pending.find_first_of("\r\n")) != std::string::npos) {
            const std::string line = pending.substr(0, cut);
            pending.erase(0, cut + 1);
            if (auto fraction = parseProgressLine(line))
                control.report(phase, base + int64_t(*fraction * kVolumeUnits), total);
        }
        // Caps text that has no line break yet, so output without breaks can't grow without bound.
        if (pending.size() > kTail) pending.erase(0, pending.size() - kTail);
    }
    auto status = child->wait();
    control.report("copying", base + kVolumeUnits, total);
    // Only a normal exit with status 0 counts. A copier stopped by a signal, such as after a
    // cancel, fails.
    const bool ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return {ok, tail};
}

} // namespace velmora::helper
