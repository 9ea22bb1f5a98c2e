/*
 * Turns integers into thousands-grouped text, and byte counts into text in decimal units. bytes
 * divides by 1000 until the value, rounded to its unit's decimals, is below 1000, then formats it
 * through decimal. decimal trims trailing zeros and groups the integer part with grouped.
 */
#include "platform/Format.h"

#include <cmath>
#include <cstdio>

namespace velmora::format {

namespace {
std::string grouped(const std::string& digits) {
    std::string out;
    int n = int(digits.size());
    for (int i = 0; i < n; ++i) {
        // A comma goes before each digit whose count of remaining digits is a multiple of three:
        // "1234567" (n = 7) gets commas before i = 1 and i = 4, giving "1,234,567". Every
        // character counts as a digit, so the text must carry no sign.
        if (i && (n - i) % 3 == 0) out += ',';
        out += digits[size_t(i)];
    }
    return out;
}

// `value` rounded to `decimals` places, trailing zeros trimmed, integer part grouped.
std::string decimal(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string s(buf);
    auto dot = s.find('.');
    // whole must hold no '-' for grouped to work; bytes passes only magnitudes here.
    std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return grouped(whole) + (frac.empty() ? "" : "." + frac);
}
} // namespace

std::string count(int64_t value) {
    bool negative = value < 0;
    // The negation is done in unsigned arithmetic, so INT64_MIN gets its magnitude
    // 9223372036854775808 without signed overflow.
    uint64_t magnitude = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    return (negative ? "-" : "") + grouped(std::to_string(magnitude));
}

std::string bytes(int64_t n) {
    bool negative = n < 0;
    double v = std::fabs(double(n));
    std::string sign = negative ? "-" : "";
    // Below 1000 the value is an exact integer, so count prints it; only exactly one takes the
    // singular.
    if (v < 1000) return sign + count(int64_t(v)) + (v == 1 ? " byte" : " bytes");
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int decimals[] = {0, 1, 2, 2, 2, 2};
    int u = 0;
    v /= 1000;
    for (;;) {
        double factor = std::pow(10.0, decimals[u]);
        // The value is rounded before the comparison, so one that would print as 1000 moves up a
        // unit: 999,960 bytes gives 999.96, which rounds to 1000 with 0 decimals, so it becomes
        // 0.99996 MB, which rounds to 1.0 and prints "1 MB".
        double rounded = std::round(v * factor) / factor;
        // EB is the last unit, so any larger value stays in EB.
        if (rounded < 1000 || u == 5) return sign + decimal(rounded, decimals[u]) + " " + units[u];
        v /= 1000;
        ++u;
    }
}

std::string bytesNonNumericZero(int64_t n) { return n == 0 ? "Zero KB" : bytes(n); }

} // namespace velmora::format
