/*
 * Deletes saved split-view frame entries from the user defaults when any frame in them is taller
 * than a limit, and reports the tallest screen's height. frameNumbers turns one frame string into
 * numbers. repairSplitViewState applies it to each string of every prefixed key and treats the
 * fourth number as the height.
 */
#include "Velmora/App/SplitViewRepair.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

#include <QGuiApplication>
#include <QScreen>

#include "Velmora/Shell/UserDefaults.h"
#include "platform/SystemLog.h"

namespace velmora {

namespace {
constexpr std::string_view kPrefix = "NSSplitView Subview Frames";

// The C locale is made once, so a decimal point reads the same whatever the process locale is. The
// whole piece must parse, so "12px" is refused.
std::optional<double> parseNumber(const std::string& piece) {
    static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    if (piece.empty()) return std::nullopt;
    char* end = nullptr;
    double v = strtod_l(piece.c_str(), &end, cLocale);
    if (end != piece.c_str() + piece.size()) return std::nullopt;
    return v;
}
} // namespace

std::vector<double> frameNumbers(const std::string& frame) {
    std::vector<double> numbers;
    size_t start = 0;
    // `<=` visits the piece after the last comma: "0, 0, 320, 9000" gives 0, 0, 320, 9000, and
    // "1,,2" gives 1, 2.
    while (start <= frame.size()) {
        size_t comma = frame.find(',', start);
        if (comma == std::string::npos) comma = frame.size();
        std::string piece = frame.substr(start, comma - start);
        start = comma + 1;
        size_t b = piece.find_first_not_of(" \t"), e = piece.find_last_not_of(" \t");
        if (b == std::string::npos) continue; // empty pieces are dropped
        if (auto v = parseNumber(piece.substr(b, e - b + 1))) numbers.push_back(*v);
    }
    return numbers;
}

double tallestScreenHeight() {
    double tallest = 0;
    if (qGuiApp)
        for (QScreen* screen : QGuiApplication::screens())
            tallest = std::max(tallest, double(screen->geometry().height()));
    return tallest > 0 ? tallest : 1200;
}

std::vector<std::string> repairSplitViewState(UserDefaults& defaults, double limit) {
    std::vector<std::string> removed;
    const nlohmann::json all = defaults.dictionaryRepresentation();
    for (const auto& [key, value] : all.items()) {
        if (key.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); }))
            continue;
        for (const auto& frame : value) {
            auto numbers = frameNumbers(frame.template get<std::string>());
            // With limit 1200, "0, 0, 300, 5000" removes the key. Frames with fewer than four
            // numbers never do, and one removal per key is enough.
            if (numbers.size() >= 4 && numbers[3] > limit) {
                systemLog(LogComponent::app, "removing poisoned split-view state " + key);
                defaults.remove(key);
                removed.push_back(key);
                break;
            }
        }
    }
    return removed;
}

} // namespace velmora
