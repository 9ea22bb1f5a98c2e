#pragma once
#include <sys/types.h>

namespace velmora {

// A process pinned by a pidfd: once opened, signals reach that process and never a later one that
// was given the same pid. Invalid when the process had already exited (or pid ≤ 0).
class PidFd {
public:
    explicit PidFd(pid_t pid);
    ~PidFd();
    PidFd(PidFd&& other) noexcept;
    PidFd& operator=(PidFd&& other) noexcept;
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Sends `sig` to the pinned process; false when it is gone or may not be signalled (errno set).
    bool signal(int sig) const;
    // The pinned process has not exited (a process one may not signal still counts as alive).
    bool alive() const;

private:
    int fd_ = -1;
};

} // namespace velmora
