/*
 * Records how a program file looks at start-up and later tells whether it still holds the same
 * program. The first check is cheap: the stat identity (device, inode, size, modification time) is
 * compared with the one taken at start. Only when that identity differs is the file read again,
 * hashed with SHA-256 through OpenSSL, and compared with the hash taken at start.
 * forRunningExecutable finds the running binary through /proc/self/exe and hands its path to
 * forPath, which takes both baselines.
 */
#include "VelmoraMountAgent/ExecutableWatch.h"

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VelmoraMountAgent/MountEngineLog.h"

namespace velmora::mount {

std::optional<ExecutableIdentity> ExecutableIdentity::read(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    // stat follows symbolic links, so this is the identity of the target file. The nanosecond part
    // of the modification time catches a rewrite within the same second.
    return ExecutableIdentity{int64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), int64_t(st.st_mtim.tv_sec),
                              int64_t(st.st_mtim.tv_nsec)};
}

// Streams the file in 64 KiB chunks into a SHA-256 digest and returns the raw digest bytes, not
// hex. An open, read or digest failure gives none.
std::optional<std::string> executableContentHash(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    char buf[1 << 16];
    ssize_t n;
    while (ok && (n = ::read(fd, buf, sizeof buf)) > 0) ok = EVP_DigestUpdate(ctx.get(), buf, size_t(n)) == 1;
    // The loop also stops on a read error (n < 0). Requiring n == 0 means only a read that reached
    // end of file counts as a complete hash.
    ok = ok && n == 0;
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(digest), len);
}

std::unique_ptr<ExecutableWatch> ExecutableWatch::forPath(const std::string& path) {
    auto identity = ExecutableIdentity::read(path);
    if (!identity) return nullptr;
    std::unique_ptr<ExecutableWatch> w(new ExecutableWatch);
    w->path_ = path;
    w->baseline_ = *identity;
    // When hashing fails there is no hash baseline, and isCurrent then treats any change of stat
    // identity as a different program.
    w->baselineHash_ = executableContentHash(path);
    std::string digits = "unknown";
    if (w->baselineHash_) {
        digits.clear();
        char hex[3];
        // Only the first 6 digest bytes go into the log, as 12 lowercase hex digits. Without a
        // hash the log shows "unknown".
        for (size_t i = 0; i < 6 && i < w->baselineHash_->size(); ++i) {
            std::snprintf(hex, sizeof hex, "%02x", unsigned(static_cast<unsigned char>((*w->baselineHash_)[i])));
            digits += hex;
        }
    }
    mountEngineLog("executable watch: baseline " + path + " (inode " + std::to_string(identity->inode) + ", cdhash " +
                   digits + ")");
    return w;
}

std::unique_ptr<ExecutableWatch> ExecutableWatch::forRunningExecutable() {
    char buf[PATH_MAX];
    // One byte of the buffer is held back. readlink does not NUL-terminate, so the string is built
    // from the returned length n.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::unique_ptr<ExecutableWatch> w;
    if (n > 0) w = forPath(std::string(buf, size_t(n)));
    if (!w) mountEngineLog("executable watch: can't identify my own binary — self-restart disabled");
    return w;
}

bool ExecutableWatch::isCurrent() const {
    auto now = ExecutableIdentity::read(path_);
    // An unchanged stat identity counts as current. A file that can't be stat'ed at all (for
    // example, deleted or mid-replace) also counts as current.
    if (!now || *now == baseline_) return true;
    if (!baselineHash_) return false;
    auto hash = executableContentHash(path_);
    // A new identity with the same bytes still counts as current, for example a file copied over
    // itself. A file that can't be hashed now counts as changed.
    return hash && *hash == *baselineHash_;
}

} // namespace velmora::mount
