/*
 * A token is a handle on one shared State: cancel() raises the atomic flag and wakes every
 * waitFor() sleeper, while isCancelled() only reads it. Each thread has its own current token, and
 * CancellationScope puts back the one it replaced, so scopes nest and unwind in reverse order.
 */
#include "platform/Cancellation.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace velmora {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable cv;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    {
        // Storing under the mutex keeps a waiter from checking the predicate, missing the store
        // and then sleeping through the notify.
        std::lock_guard lock(state_->mutex);
        state_->cancelled.store(true, std::memory_order_release);
    }
    state_->cv.notify_all();
}

bool CancellationToken::isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

bool CancellationToken::waitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, d, [&] { return state_->cancelled.load(); });
}

namespace {
thread_local std::optional<CancellationToken> tCurrent;
}

CancellationToken CancellationToken::current() {
    if (tCurrent) return *tCurrent;
    static const CancellationToken never;
    return never;
}

CancellationScope::CancellationScope(CancellationToken token) : hadPrevious_(tCurrent.has_value()) {
    if (hadPrevious_) previous_ = *tCurrent;
    tCurrent = std::move(token);
}

CancellationScope::~CancellationScope() {
    if (hadPrevious_)
        tCurrent = previous_;
    else
        tCurrent.reset();
}

} // namespace velmora
