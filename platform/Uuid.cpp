/*
 * Creates random version-4 UUIDs and converts the 16 bytes to and from the 36-character hyphenated
 * text form.
 */
#include "platform/Uuid.h"

#include <random>
#include <sys/random.h>

namespace velmora {

Uuid Uuid::create() {
    Uuid u;
    size_t got = 0;
    while (got < u.bytes_.size()) {
        // getrandom may fill only part of the array, so it loops. On an error or a zero return,
        // random_device refills every byte instead.
        ssize_t n = getrandom(u.bytes_.data() + got, u.bytes_.size() - got, 0);
        if (n > 0)
            got += size_t(n);
        else {
            std::random_device rd;
            for (auto& b : u.bytes_) b = uint8_t(rd());
            break;
        }
    }
    // Sets the version nibble to 4 and the top two variant bits to 10.
    u.bytes_[6] = uint8_t((u.bytes_[6] & 0x0F) | 0x40);
    u.bytes_[8] = uint8_t((u.bytes_[8] & 0x3F) | 0x80);
    return u;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hyphens must stand at 8, 13, 18 and 23, and the other 32 characters fill 16 bytes as hex pairs.
// Either letter case is accepted, and the version bits are not checked.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    size_t bi = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes_[bi++] = uint8_t(hi * 16 + lo);
        i += 2;
    }
    return u;
}

std::string Uuid::toString() const {
    // Prints uppercase, so parsing its output round-trips, though text read in lowercase comes
    // back in uppercase.
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += digits[bytes_[i] >> 4];
        s += digits[bytes_[i] & 15];
    }
    return s;
}

// True only when all 16 bytes are zero.
bool Uuid::isNil() const {
    for (auto b : bytes_)
        if (b) return false;
    return true;
}

} // namespace velmora
