#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace velmora {

// A 128-bit digest of file content: the first 16 bytes of a SHA-256, as two little-endian words.
struct ContentHash {
    uint64_t low = 0;
    uint64_t high = 0;

    // From the first 16 bytes of a digest.
    static ContentHash fromDigest(const unsigned char* digest) {
        ContentHash h;
        for (int i = 7; i >= 0; --i) h.low = (h.low << 8) | digest[i];
        for (int i = 15; i >= 8; --i) h.high = (h.high << 8) | digest[i];
        return h;
    }
    // The 16 bytes in digest order as 32 lower-case hex digits.
    std::string hex() const {
        static const char* digits = "0123456789abcdef";
        std::string out;
        out.reserve(32);
        for (uint64_t word : {low, high})
            for (int i = 0; i < 8; ++i) {
                unsigned byte = unsigned(word >> (8 * i)) & 0xFF;
                out += digits[byte >> 4];
                out += digits[byte & 0xF];
            }
        return out;
    }
    bool operator==(const ContentHash&) const = default;
};

} // namespace velmora

template <>
struct std::hash<velmora::ContentHash> {
    size_t operator()(const velmora::ContentHash& h) const noexcept {
        return size_t(h.low ^ (h.high * 0x9E3779B97F4A7C15ull));
    }
};
