#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "us_orlent_Velmora_helper/DiskInfo.h"
#include "us_orlent_Velmora_helper/HelperConfig.h"
#include "us_orlent_Velmora_helper/TrashOps.h"

// Writing a disk-image file onto an external drive, byte for byte, and reading it back.
namespace velmora::helper {

inline constexpr size_t kFlashChunk = 8u << 20;      // bytes read from the image at a time
inline constexpr size_t kFlashBlock = 4096;          // every device access is whole blocks of this
inline constexpr int64_t kFlashReportStep = 4000000; // bytes between two progress reports

// The whole operation for `peer`: the image is opened with the peer's own rights; the target must
// be an external physical whole disk, is unmounted, identified again once opened, written,
// optionally verified, and its partition table re-read. One sentence answers.
OkMessage flashImage(const Peer& peer, const HelperConfig& config, const std::string& image, const std::string& disk,
                     bool trim, bool verify, const FlashControl& hooks);

// The two passes over an open image and an open device (O_DIRECT or not), from offset 0. Trim:
// an all-zero chunk of a full 8 MiB is zeroed on the device (BLKZEROOUT where the device can,
// else written) instead of copied. A read error or an image whose size changes is a failure.
OkMessage writeImage(int imageFd, int deviceFd, const std::string& devicePath, int64_t size, bool trim,
                     const FlashControl& hooks);
OkMessage verifyImage(int imageFd, int deviceFd, int64_t size, const FlashControl& hooks);

// Opens `path` for reading with the rights of `peer` (uid, gid and its groups in the group
// database) in a child process that hands the descriptor back; −errno on failure. Only regular
// files are answered; anything else is EINVAL.
int openImageAsPeer(const Peer& peer, const std::string& path);

} // namespace velmora::helper
