/*
 * Owns one pidfd. A move hands the descriptor over and leaves -1 in the source, and the destructor
 * closes any valid one.
 */
#include "platform/PidFd.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora {

// A failed pidfd_open returns -1, which is kept as the invalid state.
PidFd::PidFd(pid_t pid) : fd_(pid > 0 ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}

PidFd::~PidFd() {
    if (fd_ >= 0) ::close(fd_);
}

PidFd::PidFd(PidFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PidFd& PidFd::operator=(PidFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool PidFd::signal(int sig) const {
    if (fd_ < 0) {
        errno = ESRCH;
        return false;
    }
    return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

// Signal 0 checks for existence without delivering anything. EPERM means the process exists but
// may not be signalled.
bool PidFd::alive() const { return signal(0) || errno == EPERM; }

} // namespace velmora
