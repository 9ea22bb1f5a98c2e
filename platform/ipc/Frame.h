#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Frames of the local IPC: a 4-byte big-endian length followed by one JSON object.
//   request  {"id": n, "op": selector, "args": [...]}
//   reply    {"id": n, "reply": [...]}      or, when the call can't be served, {"id": n, "error": text}
//   one-way  {"op": selector, "args": [...]} (either direction)
namespace velmora::ipc {

using Json = nlohmann::json;

inline constexpr uint32_t kMaxFrameLength = 16u << 20;
// Deeper JSON than this is refused before parsing (the parser recurses).
inline constexpr int kMaxJsonDepth = 64;

// Length prefix + compact JSON; strings that are not valid UTF-8 have the bad bytes replaced.
std::string encodeFrame(const Json& message);

// Parses a frame body: a JSON object no deeper than kMaxJsonDepth, else nothing.
std::optional<Json> parseMessage(std::string_view body);

// Cuts a byte stream into messages.
class FrameDecoder {
public:
    enum class Status { needMore, message, malformed };
    void append(const char* data, size_t size);
    // `malformed` is final: an oversized length, a body that is not a JSON object, or too deep.
    Status next(Json& out);

private:
    std::string buffer_;
    size_t offset_ = 0;
    bool broken_ = false;
};

// Writes all of `bytes` to a socket (no SIGPIPE); false when the peer is gone.
bool writeAll(int fd, std::string_view bytes);

} // namespace velmora::ipc
