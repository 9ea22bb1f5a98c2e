/*
 * Turns messages into length-prefixed frames and back. encodeFrame writes a 4-byte big-endian
 * length and then the compact JSON; FrameDecoder gathers received bytes with append and peels
 * whole frames off the front with next, moving offset_ forward and compacting the buffer through
 * releaseConsumed. Parses of large bodies share a process-wide semaphore, and writeAll pushes a
 * whole frame out through short writes and signal interruptions.
 */
#include "platform/ipc/Frame.h"

#include <algorithm>
#include <cerrno>
#include <semaphore>
#include <sys/socket.h>

namespace velmora::ipc {

std::string encodeFrame(const Json& message) {
    std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    uint32_t n = uint32_t(body.size());
    std::string out;
    out.reserve(4 + body.size());
    // The most significant byte goes first: a 300-byte body gets the prefix bytes 00 00 01 2C.
    out.push_back(char((n >> 24) & 0xff));
    out.push_back(char((n >> 16) & 0xff));
    out.push_back(char((n >> 8) & 0xff));
    out.push_back(char(n & 0xff));
    out += body;
    return out;
}

std::optional<Json> parseMessage(std::string_view body) {
    try {
        Json j = json::parse(body);
        if (!j.is_object()) return std::nullopt;
        return j;
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

namespace {
// Frames this large are parsed a few at a time across the process: a flood of them can't make
// every connection build its tree of values at once.
constexpr size_t kLargeBody = 256 * 1024;
std::counting_semaphore<> gLargeParses(2);
} // namespace

void FrameDecoder::releaseConsumed() {
    // Nothing has been consumed yet, so there is nothing to give back or move.
    if (offset_ == 0) return;
    if (offset_ == buffer_.size()) {
        // Nothing pending: a small buffer is kept for the next frames, a large one goes back.
        if (buffer_.capacity() > 64 * 1024)
            std::string().swap(buffer_);
        else
            buffer_.clear();
        offset_ = 0;
    } else if (offset_ > (1u << 20)) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
}

void FrameDecoder::append(const char* data, size_t size) {
    if (broken_) return;
    releaseConsumed();
    buffer_.append(data, size);
    peak_ = std::max(peak_, buffer_.size());
}

FrameDecoder::Status FrameDecoder::next(Json& out) {
    if (broken_) return Status::malformed;
    size_t avail = buffer_.size() - offset_;
    if (avail < 4) return Status::needMore;
    // Going through uint8_t keeps a signed char byte such as 0x80 from sign-extending into the
    // high bits of the length.
    auto b = [&](size_t i) { return uint32_t(uint8_t(buffer_[offset_ + i])); };
    uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    // The length is checked before waiting for the body, so an oversized announcement never makes
    // the decoder wait for, or buffer, that many bytes.
    if (n > maxLength_) {
        broken_ = true;
        std::string().swap(buffer_);
        offset_ = 0;
        return Status::malformed;
    }
    // avail is at least 4 here, so avail - 4 cannot wrap around.
    if (avail - 4 < n) return Status::needMore;
    std::optional<Json> parsed;
    // body points into buffer_, so buffer_ must not be compacted until parsing has finished; that
    // is why releaseConsumed runs only afterwards.
    auto body = std::string_view(buffer_).substr(offset_ + 4, n);
    if (n >= kLargeBody) {
        gLargeParses.acquire();
        try {
            parsed = parseMessage(body);
        } catch (...) {
            // The permit is returned before rethrowing, otherwise an exception would leave one of
            // the two slots taken for good.
            gLargeParses.release();
            throw;
        }
        gLargeParses.release();
    } else {
        parsed = parseMessage(body);
    }
    offset_ += 4 + n;
    releaseConsumed();
    if (!parsed) {
        broken_ = true;
        std::string().swap(buffer_);
        offset_ = 0;
        return Status::malformed;
    }
    out = std::move(*parsed);
    return Status::message;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

} // namespace velmora::ipc
