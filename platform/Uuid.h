#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A random (version 4) UUID; its text is the standard upper-case form.
class Uuid {
public:
    Uuid() = default; // the nil UUID
    static Uuid create();
    static std::optional<Uuid> parse(std::string_view text); // either letter case
    std::string toString() const;
    bool isNil() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

} // namespace velmora

template <>
struct std::hash<velmora::Uuid> {
    size_t operator()(const velmora::Uuid& u) const noexcept {
        size_t h = 0;
        for (auto b : u.bytes()) h = h * 131 + b;
        return h;
    }
};
