#pragma once
#include <cstdint>
#include <string>

namespace velmora::format {

// Byte counts in decimal units: "0 bytes", "1 byte", "999 bytes", "12 KB" (whole), "3.4 MB" (one
// decimal), "1.25 GB" and larger (two decimals); trailing zeros are trimmed, thousands grouped.
std::string bytes(int64_t count);
// The same, but zero reads "Zero KB".
std::string bytesNonNumericZero(int64_t count);
// A count with thousands grouping: 12345 -> "12,345".
std::string count(int64_t value);

} // namespace velmora::format
