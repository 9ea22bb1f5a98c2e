#pragma once
#include <string_view>

namespace velmora {

// Well-formed UTF-8: no stray or missing continuation bytes, no over-long forms, no surrogates and
// nothing past U+10FFFF.
bool isValidUtf8(std::string_view bytes);

} // namespace velmora
