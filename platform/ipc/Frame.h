#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Json.h"

// Frames of the local IPC: a 4-byte big-endian length followed by one JSON object.
//   request  {"id": n, "op": selector, "args": [...]}
//   reply    {"id": n, "reply": [...]}      or, when the call can't be served, {"id": n, "error": text}
//   one-way  {"op": selector, "args": [...]} (either direction)
namespace velmora::ipc {

using Json = nlohmann::json;

// The protocol's largest frame body; a side may accept less (see ConnectionLimits).
inline constexpr uint32_t kMaxFrameLength = 16u << 20;
// Deeper JSON than this is refused while it is read, before a value is built (the platform's limit).
inline constexpr int kMaxJsonDepth = json::kMaxDepth;

// Length prefix + compact JSON; strings that are not valid UTF-8 have the bad bytes replaced.
std::string encodeFrame(const Json& message);

// Parses a frame body: a JSON object no deeper than kMaxJsonDepth, else nothing.
std::optional<Json> parseMessage(std::string_view body);

// Cuts a byte stream into messages. Only the bytes received are held (never the length a frame
// announces), and the buffer is given back once it has been consumed.
class FrameDecoder {
public:
    enum class Status { needMore, message, malformed };
    explicit FrameDecoder(uint32_t maxLength = kMaxFrameLength) : maxLength_(maxLength) {}
    void append(const char* data, size_t size);
    // `malformed` is final: a length over the limit, a body that is not a JSON object, or too deep.
    Status next(Json& out);
    // Bytes of a frame that has begun but not ended are held.
    bool hasPartialFrame() const { return !broken_ && offset_ < buffer_.size(); }
    // The largest buffer this decoder has held.
    size_t peakBuffer() const { return peak_; }

private:
    void releaseConsumed();
    std::string buffer_;
    size_t offset_ = 0;
    size_t peak_ = 0;
    uint32_t maxLength_;
    bool broken_ = false;
};

// Writes all of `bytes` to a socket (no SIGPIPE); false when the peer is gone.
bool writeAll(int fd, std::string_view bytes);

} // namespace velmora::ipc
