/*
 * Checks well-formed UTF-8 by decoding each sequence from its lead byte and rejecting bad leads,
 * truncation, bad continuation bytes, over-long forms, surrogates and code points past U+10FFFF.
 */
#include "platform/Utf8.h"

#include <cstdint>

namespace velmora {

bool isValidUtf8(std::string_view bytes) {
    // Indexed by sequence length; entries 0 and 1 are unused.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000}; // by sequence length
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // A stray continuation byte (10xxxxxx) or a byte from F8 up matches no branch and fails.
        if ((c & 0xE0) == 0xC0)
            len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            len = 4, cp = c & 0x07;
        else
            return false;
        // Written as n - i so i + len can't overflow.
        if (len > n - i) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Example: C0 80 decodes to 0, below 0x80, so the over-long form is rejected.
        if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

} // namespace velmora
