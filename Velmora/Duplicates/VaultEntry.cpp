/*
 * Turns vault entries into JSON and back, and checks a held copy against the copy that was kept.
 * toJson and fromJson match field for field, and volumeUUID and the keeper's size and time are
 * optional in both. check() stats both files without following links. For similar photos it then
 * compares the recorded keeper metadata; otherwise compareContents reads both files in matching
 * blocks. message() turns the outcome into the sentence shown beside the entry.
 */
#include "Velmora/Duplicates/VaultEntry.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/Places.h"

namespace velmora {

json::Json VaultEntry::toJson() const {
    json::Json o = {
        {"id", id.toString()},
        {"originalPath", originalPath},
        {"vaultPath", vaultPath},
        {"keeperPath", keeperPath},
        {"size", size},
        {"reclaimable", reclaimable},
        {"contentHashHex", contentHashHex},
        {"groupID", groupID.toString()},
        {"batchID", batchID.toString()},
        {"movedAt", movedAt.sinceReference},
        {"fileID", fileID},
        {"mtimeNsec", mtimeNsec},
    };
    // The optional fields go through putIfPresent, so fromJson reads them with optional* getters
    // and ledgers written without them still decode.
    json::putIfPresent(o, "volumeUUID", volumeUUID);
    json::putIfPresent(o, "keeperSize", keeperSize);
    json::putIfPresent(o, "keeperMtimeNsec", keeperMtimeNsec);
    return o;
}

VaultEntry VaultEntry::fromJson(const json::Json& o) {
    VaultEntry e;
    // Each require* call covers a field toJson always writes; a missing or mistyped field makes
    // decoding fail for the whole entry.
    e.id = json::requireUuid(o, "id");
    e.originalPath = json::requireString(o, "originalPath");
    e.vaultPath = json::requireString(o, "vaultPath");
    e.keeperPath = json::requireString(o, "keeperPath");
    e.size = json::requireInt64(o, "size");
    e.reclaimable = json::requireInt64(o, "reclaimable");
    e.contentHashHex = json::requireString(o, "contentHashHex");
    e.groupID = json::requireUuid(o, "groupID");
    e.batchID = json::requireUuid(o, "batchID");
    e.movedAt = json::requireDate(o, "movedAt");
    e.fileID = json::requireUInt64(o, "fileID");
    e.mtimeNsec = json::requireInt64(o, "mtimeNsec");
    e.volumeUUID = json::optionalString(o, "volumeUUID");
    e.keeperSize = json::optionalInt64(o, "keeperSize");
    e.keeperMtimeNsec = json::optionalInt64(o, "keeperMtimeNsec");
    return e;
}

bool VaultEntry::isSimilarPhoto() const { return contentHashHex == std::string(32, '0'); }

// The path is standardized before the home folder is abbreviated, so other spellings of a path
// under home also get the "~" form.
std::string shortenedPath(const std::string& path) { return places::abbreviateHome(places::standardizePath(path)); }

namespace {

constexpr size_t kBlock = 1048576;

// Fills `buf` with `length` bytes at `offset`; answers an unreadable reason or nothing.
std::optional<std::string> readBlock(int fd, char* buf, size_t length, int64_t offset) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, buf + got, length - got, off_t(offset + int64_t(got)));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EDEADLK) return "it is stored in iCloud and not downloaded";
            return std::string(std::strerror(errno));
        }
        if (n == 0) return "it ended sooner than its size said";
        got += size_t(n);
    }
    return std::nullopt;
}

// lstat does not follow links, so a symbolic link counts as not a regular file, and check()
// reports it as missing.
bool isRegularNoFollow(const std::string& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// O_NOFOLLOW makes a symbolic link at either path fail to open, so the result is unreadable. A
// size of 0 reads nothing and answers identical.
ContentComparison compareContents(const std::string& first, const std::string& second, int64_t size) {
    int a = ::open(first.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (a < 0) return {ContentComparison::unreadable, std::strerror(errno)};
    int b = ::open(second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (b < 0) {
        // errno is copied before close(a), because close can overwrite it.
        std::string reason = std::strerror(errno);
        ::close(a);
        return {ContentComparison::unreadable, reason};
    }
    ContentComparison out;
    if (size >= 1) {
        // The buffers hold at most one block, and a file smaller than a block gets buffers of its
        // own size.
        std::vector<char> bufA(size_t(std::min<int64_t>(size, int64_t(kBlock)))), bufB(bufA.size());
        // With kBlock at 1 MiB, a 2.5 MiB size reads blocks of 1, 1 and 0.5 MiB at offsets 0, 1
        // and 2 MiB. The first read failure or mismatch ends the loop.
        for (int64_t offset = 0; offset < size; offset += int64_t(kBlock)) {
            size_t length = size_t(std::min<int64_t>(size - offset, int64_t(kBlock)));
            auto failure = readBlock(a, bufA.data(), length, offset);
            // The second file is read only when the first read worked, so failure holds the first
            // reason found.
            if (!failure) failure = readBlock(b, bufB.data(), length, offset);
            if (failure) {
                out = {ContentComparison::unreadable, *failure};
                break;
            }
            if (std::memcmp(bufA.data(), bufB.data(), length) != 0) {
                out = {ContentComparison::different, {}};
                break;
            }
        }
    }
    ::close(a);
    ::close(b);
    return out;
}

VaultVerification::Result VaultVerification::check(const VaultEntry& entry) {
    struct stat held = {};
    struct stat kept = {};
    // The vault copy is checked first, so when both files are gone the result is
    // vaultedFileMissing.
    if (!isRegularNoFollow(entry.vaultPath, held)) return Kind::vaultedFileMissing;
    if (!isRegularNoFollow(entry.keeperPath, kept)) return Kind::keeperMissing;
    if (entry.isSimilarPhoto()) {
        // Builds nanoseconds as seconds times 1e9 plus the nanosecond part, the same form as
        // keeperMtimeNsec.
        const int64_t keptMtime = int64_t(kept.st_mtim.tv_sec) * 1000000000 + kept.st_mtim.tv_nsec;
        // A keeper size or time the entry does not record counts as matching, so an older entry is
        // checked on the held file's size alone.
        const bool keptSame = (!entry.keeperSize || *entry.keeperSize == kept.st_size) &&
                              (!entry.keeperMtimeNsec || *entry.keeperMtimeNsec == keptMtime);
        return keptSame && held.st_size == entry.size ? Kind::keeperIntact : Kind::keeperChanged;
    }
    // Unequal sizes settle the result without opening either file, and compareContents then reads
    // exactly held.st_size bytes from both.
    if (held.st_size != kept.st_size) return Kind::keeperChanged;
    auto c = compareContents(entry.vaultPath, entry.keeperPath, int64_t(held.st_size));
    switch (c.kind) {
    case ContentComparison::identical: return Kind::keeperIntact;
    case ContentComparison::different: return Kind::keeperChanged;
    default: return Unreadable{c.reason};
    }
}

std::string VaultVerification::message(const Result& result, const std::string& keeperPath) {
    const std::string p = shortenedPath(keeperPath);
    // Result has only two alternatives, so once Unreadable is ruled out, std::get<Kind> below
    // cannot throw.
    if (auto* u = std::get_if<Unreadable>(&result)) return "Could not check: " + u->reason;
    switch (std::get<Kind>(result)) {
    case Kind::keeperIntact: return "The copy at " + p + " is present and identical";
    case Kind::keeperMissing: return "The copy that was kept is no longer at " + p + " — this may be the only one left";
    case Kind::keeperChanged: return "The copy at " + p + " is no longer identical to this one";
    case Kind::vaultedFileMissing: return "This file is no longer in the vault";
    }
    // Reached only for a Kind value outside the four named ones; it yields an empty sentence.
    return {};
}

} // namespace velmora
