/*
 * Supplies the system calls behind the folder walker: capped error collection, path joining,
 * folder opening that still works for paths too long for one open(), a getdents64 call retried on
 * EINTR, a statx that neither follows links nor triggers automounts, the default budget of kept
 * descriptors and worker thread setup. Each function stands alone; the walk templates call them
 * per folder and per item.
 */
#include "platform/Walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora {

// Every error is counted, but only the first kCap keep their path; the 201st add raises count to
// 201 and drops the path.
void StageErrors::add(std::string path, int error) {
    ++count;
    if (kept.size() < kCap) kept.push_back(PathError{std::move(path), error});
}

void StageErrors::merge(const StageErrors& other) {
    // Counts add in full while paths only fill the room left below kCap, so count can exceed
    // kept.size().
    count += other.count;
    for (const auto& e : other.kept) {
        if (kept.size() >= kCap) break;
        kept.push_back(e);
    }
}

namespace walker {

std::string childPath(std::string_view parent, std::string_view name) {
    std::string p;
    p.reserve(parent.size() + 1 + name.size());
    // Under the root the parent is dropped, giving "/name" rather than "//name"; an empty parent
    // also gives "/name".
    if (parent != "/") p = parent;
    p += '/';
    p += name;
    return p;
}

int openDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only an absolute path refused with ENAMETOOLONG takes the stepwise route; success and every
    // other error return as open() gave them.
    if (fd >= 0 || errno != ENAMETOOLONG || path.empty() || path[0] != '/') return fd;
    int cur = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t pos = 1;
    while (cur >= 0 && pos < path.size()) {
        size_t end = pos;
        // Take whole components up to about half of PATH_MAX.
        while (end < path.size()) {
            size_t slash = path.find('/', end);
            size_t next = slash == std::string::npos ? path.size() : slash;
            // A stretch stops before a component that would take it past PATH_MAX/2 bytes, yet
            // always holds at least one component, so a single over-long name is still tried and
            // fails on its own.
            if (next - pos > PATH_MAX / 2 && end > pos) break;
            end = next == path.size() ? next : next + 1;
        }
        std::string stretch = path.substr(pos, end - pos);
        while (stretch.size() > 1 && stretch.back() == '/') stretch.pop_back();
        bool last = end >= path.size();
        // Intermediate stretches are opened with O_PATH and only the last for reading; a failed
        // openat leaves cur at -1, which ends the loop.
        int next = ::openat(cur, stretch.c_str(), (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
        // close() may change errno, so the openat failure is kept across it for the caller.
        int saved = errno;
        ::close(cur);
        errno = saved;
        cur = next;
        pos = end;
    }
    return cur;
}

long readDirents(int fd, char* buffer, size_t size) {
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int statItem(int dirfd, const char* name, unsigned mask, struct statx* out) {
    return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, mask, out);
}

int defaultKeptDescriptors() {
    struct rlimit limit;
    // With no readable or no finite limit, 256 are kept.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    // A quarter of the soft limit within 16 to 1024: a limit of 1024 gives 256, one of 100000
    // gives 1024.
    return int(std::clamp<rlim_t>(limit.rlim_cur / 4, 16, 1024));
}

void prepareWorkerThread(const char* name, int niceIncrement) {
    if (name) ::pthread_setname_np(::pthread_self(), name);
    if (niceIncrement <= 0) return;
    errno = 0;
    // getpriority can legitimately answer -1, so errno is cleared first and checked afterwards to
    // tell that from a failure.
    int now = ::getpriority(PRIO_PROCESS, 0); // this thread, on Linux
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::min(19, now + niceIncrement));
}

} // namespace walker
} // namespace velmora
