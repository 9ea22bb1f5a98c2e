/*
 * Finds and decodes the embedded code signature of a program or bundle. readCodeSignature first
 * resolves a bundle to its main executable. signatureBlob then locates the signature bytes in a
 * thin or universal Mach-O file, using File's bounded reads. decode walks the blob's index to pull
 * out the identifier, team identifier, entitlements and certificate common names. Each step gives
 * nothing, or leaves a field empty, when a size or offset falls outside the data, and fixed caps
 * limit how much is ever read.
 */
#include "Velmora/Inventory/CodeSignature.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "Velmora/Inventory/TextRules.h"
#include "platform/FileOps.h"
#include "platform/Places.h"

namespace velmora {

namespace {

constexpr uint32_t kMhMagic = 0xfeedface, kMhMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe, kFatMagic64 = 0xcafebabf;
constexpr uint32_t kLcCodeSignature = 0x1d;
constexpr uint32_t kSuperBlobMagic = 0xfade0cc0, kCodeDirectoryMagic = 0xfade0c02;
constexpr uint32_t kEntitlementsMagic = 0xfade7171, kCmsMagic = 0xfade0b01;
constexpr uint32_t kSlotCodeDirectory = 0, kSlotEntitlements = 5, kSlotSignature = 0x10000;
constexpr uint32_t kMaxSignatureBytes = 16u << 20, kMaxLoadCommandBytes = 1u << 20;

// Read-only handle that accepts only regular files. A failed open, a failed fstat or a non-regular
// file leaves ok() false and size 0. O_NONBLOCK keeps open from waiting on special files before
// the type check.
class File {
public:
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
        struct stat st {};
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) close();
        size_ = fd_ >= 0 ? uint64_t(st.st_size) : 0;
    }
    ~File() { close(); }
    bool ok() const { return fd_ >= 0; }
    uint64_t size() const { return size_; }
    bool read(uint64_t offset, void* out, size_t len) const {
        // Written so that offset + len can't overflow. For example, with size 100, offset 90 and
        // len 20, the read fails because 20 > 100 - 90 = 10.
        if (offset > size_ || len > size_ - offset) return false;
        auto* p = static_cast<char*>(out);
        while (len > 0) {
            ssize_t n = ::pread(fd_, p, len, off_t(offset));
            // pread may return fewer bytes than asked, so the loop resumes where it stopped. An
            // error, or 0 at end of file, fails the whole read.
            if (n <= 0) return false;
            p += n;
            offset += uint64_t(n);
            len -= size_t(n);
        }
        return true;
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
    uint64_t size_ = 0;
};

// Fat headers and signature blobs are always read big-endian; Mach-O headers may be in either byte
// order.
uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
uint64_t be64(const unsigned char* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// The signature bytes of the Mach-O image that starts at `base` (a whole file or one slice).
std::optional<std::string> signatureOfImage(const File& f, uint64_t base) {
    unsigned char h[32];
    if (!f.read(base, h, 28)) return std::nullopt;
    // If the magic matches when read little-endian, no swap is needed. If it matches only when
    // read big-endian, every later header field is read big-endian too.
    uint32_t magic = le32(h);
    bool swap = false;
    if (magic == kMhMagic || magic == kMhMagic64)
        swap = false;
    else if (be32(h) == kMhMagic || be32(h) == kMhMagic64)
        swap = true, magic = be32(h);
    else
        return std::nullopt;
    auto u32 = [&](const unsigned char* p) { return swap ? be32(p) : le32(p); };
    uint32_t ncmds = u32(h + 16), sizeofcmds = u32(h + 20);
    // The load commands are read in one piece; real ones take a few kilobytes.
    if (sizeofcmds > kMaxLoadCommandBytes) return std::nullopt;
    std::string commands(sizeofcmds, '\0');
    // Load commands start right after the header: 32 bytes in for the 64-bit form, 28 otherwise,
    // counted from the image's base.
    if (!f.read(base + (magic == kMhMagic64 ? 32 : 28), commands.data(), sizeofcmds)) return std::nullopt;
    const auto* lcs = reinterpret_cast<const unsigned char*>(commands.data());
    uint64_t at = 0;
    // The walk stops after ncmds commands, or when fewer than 8 bytes remain to hold a command's
    // cmd and cmdsize.
    for (uint32_t i = 0; i < ncmds && at + 8 <= sizeofcmds; ++i) {
        const unsigned char* lc = lcs + at;
        uint32_t cmd = u32(lc), cmdsize = u32(lc + 4);
        // A cmdsize under 8 would not move the walk past the command's own header, so the whole
        // image is rejected.
        if (cmdsize < 8) return std::nullopt;
        if (cmd == kLcCodeSignature) {
            if (cmdsize < 16 || at + 16 > sizeofcmds) return std::nullopt;
            uint32_t dataoff = u32(lc + 8), datasize = u32(lc + 12);
            // The 12-byte minimum matters because decode reads the super-blob's magic, length and
            // count without checking the size first. The upper cap limits the allocation.
            if (datasize < 12 || datasize > kMaxSignatureBytes) return std::nullopt;
            std::string blob(datasize, '\0');
            // dataoff is relative to the image's base, so each slice of a universal file finds its
            // own signature.
            if (!f.read(base + dataoff, blob.data(), datasize)) return std::nullopt;
            return blob;
        }
        at += cmdsize;
    }
    return std::nullopt;
}

std::optional<std::string> signatureBlob(const std::string& program) {
    File f(program);
    if (!f.ok()) return std::nullopt;
    unsigned char h[8];
    if (!f.read(0, h, 8)) return std::nullopt;
    uint32_t magic = be32(h);
    // Anything without a fat magic is treated as a single image starting at offset 0.
    if (magic != kFatMagic && magic != kFatMagic64) return signatureOfImage(f, 0);
    // A universal file: the first slice that carries a signature.
    uint32_t count = be32(h + 4);
    // Fat entries are 20 bytes with 32-bit offsets, or 32 bytes with 64-bit offsets, and the slice
    // offset sits at byte 8 of each. At most 32 entries are tried, whatever count claims.
    size_t entry = magic == kFatMagic64 ? 32 : 20;
    for (uint32_t i = 0; i < count && i < 32; ++i) {
        unsigned char a[32];
        if (!f.read(8 + uint64_t(i) * entry, a, entry)) return std::nullopt;
        uint64_t offset = magic == kFatMagic64 ? be64(a + 8) : be32(a + 8);
        // A slice that can't be parsed or carries no signature is skipped, and the search goes on.
        // A failed read of the entry table ends the search.
        if (auto blob = signatureOfImage(f, offset)) return blob;
    }
    return std::nullopt;
}

// A NUL-terminated string at `offset` inside `blob`, bounded by the blob.
std::optional<std::string> cString(const std::string& blob, uint32_t offset) {
    // Offset 0 counts as absent. A string with no NUL before the end of the blob is refused.
    if (offset == 0 || offset >= blob.size()) return std::nullopt;
    auto end = blob.find('\0', offset);
    if (end == std::string::npos) return std::nullopt;
    return blob.substr(offset, end - offset);
}

std::optional<std::string> commonName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (idx < 0) return std::nullopt;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the buffer. It is copied into the result and then released
    // with OPENSSL_free.
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return std::nullopt;
    std::string out(reinterpret_cast<char*>(utf8), size_t(len));
    OPENSSL_free(utf8);
    return out;
}

std::vector<std::optional<std::string>> certificateNames(const std::string& der) {
    std::vector<std::optional<std::string>> out;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, long(der.size()));
    if (!p7) return out;
    if (PKCS7_type_is_signed(p7) && p7->d.sign && p7->d.sign->cert) {
        STACK_OF(X509)* certs = p7->d.sign->cert;
        // The first signer is taken as the leaf. The stack returned here is freed below, but its
        // certificates stay owned by p7.
        STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
        X509* leaf = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
        if (leaf) out.push_back(commonName(leaf));
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* c = sk_X509_value(certs, i);
            // The leaf is skipped by pointer so it isn't listed twice. A certificate without a
            // common name still adds an empty entry.
            if (c != leaf) out.push_back(commonName(c));
        }
        sk_X509_free(signers);
    }
    PKCS7_free(p7);
    return out;
}

CodeSignatureInfo decode(const std::string& blob) {
    CodeSignatureInfo info;
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    // signatureOfImage guarantees at least 12 bytes, so the magic, length and count reads are in
    // range.
    if (be32(b) != kSuperBlobMagic) return info;
    // The declared length is clamped to the bytes actually read, so every bound check below is
    // against real data.
    uint32_t length = std::min<uint32_t>(be32(b + 4), uint32_t(blob.size()));
    uint32_t count = be32(b + 8);
    // Each index entry is 8 bytes (type, offset) after the 12-byte header. For example, length 36
    // allows entries 0 to 2. Entries that point outside the data are skipped, not fatal.
    for (uint32_t i = 0; i < count && 12 + uint64_t(i + 1) * 8 <= length; ++i) {
        uint32_t type = be32(b + 12 + i * 8), offset = be32(b + 16 + i * 8);
        if (uint64_t(offset) + 8 > length) continue;
        uint32_t magic = be32(b + offset), size = be32(b + offset + 4);
        if (size < 8 || uint64_t(offset) + size > length) continue;
        std::string sub = blob.substr(offset, size);
        const auto* s = reinterpret_cast<const unsigned char*>(sub.data());
        // The identifier offset is read at byte 20 of the code directory. The team offset is read
        // at byte 48, but only from version 0x20200 on and when the sub-blob has room for it. Both
        // offsets are relative to the sub-blob.
        if (type == kSlotCodeDirectory && magic == kCodeDirectoryMagic && size >= 44) {
            uint32_t version = be32(s + 8);
            info.identifier = cString(sub, be32(s + 20));
            if (version >= 0x20200 && size >= 52) info.teamIdentifier = cString(sub, be32(s + 48));
        } else if (type == kSlotEntitlements && magic == kEntitlementsMagic) {
            // The sub-blob's 8-byte magic-and-size header is dropped before the property list is
            // parsed.
            info.entitlements = plist::parse(sub.substr(8));
        } else if (type == kSlotSignature && magic == kCmsMagic && size > 8) {
            info.certificateCommonNames = certificateNames(sub.substr(8));
        }
    }
    return info;
}

} // namespace

// Contents/Info.plist is tried first. A file that doesn't parse to a dictionary is passed over.
std::optional<plist::Value> bundleInfoDictionary(const std::string& bundle) {
    for (auto rel : {"Contents/Info.plist", "Info.plist"})
        if (auto v = plist::readFile(places::joinPath(bundle, rel)); v && v->dictionary()) return v;
    return std::nullopt;
}

std::optional<std::string> mainExecutableOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    // A regular file is its own executable; any other non-directory gives nothing.
    if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? std::optional(path) : std::nullopt;
    std::string name = text::deletingPathExtension(places::lastComponent(path));
    auto info = bundleInfoDictionary(path);
    // CFBundleExecutable is used only when it is a single plain name, so the lookup stays inside
    // the bundle. Otherwise the bundle's name without its extension is used, e.g. Foo.app gives
    // Foo.
    if (info)
        if (auto exe = info->stringAt("CFBundleExecutable");
            exe && !exe->empty() && exe->find('/') == std::string::npos && *exe != "." && *exe != "..")
            name = *exe;
    // Three places are tried in order: the app layout, the framework layout, then directly inside
    // the bundle.
    for (auto rel : {"Contents/MacOS/", "Versions/Current/", ""}) {
        std::string candidate = places::joinPath(path, std::string(rel) + name);
        struct stat cs {};
        if (stat(candidate.c_str(), &cs) == 0 && S_ISREG(cs.st_mode)) return candidate;
    }
    return std::nullopt;
}

std::optional<CodeSignatureInfo> readCodeSignature(const std::string& path) {
    auto program = mainExecutableOf(path);
    if (!program) return std::nullopt;
    auto blob = signatureBlob(*program);
    if (!blob) return std::nullopt;
    return decode(*blob);
}

} // namespace velmora
