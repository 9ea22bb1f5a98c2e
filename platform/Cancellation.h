#pragma once
#include <chrono>
#include <memory>

namespace velmora {

// A shared cancellation flag. Copies share one state; a default-made token is never cancelled
// until cancel() is called on it or a copy.
class CancellationToken {
public:
    CancellationToken();
    void cancel() const;
    bool isCancelled() const;
    // Waits up to `d`; answers true as soon as the token is cancelled.
    bool waitFor(std::chrono::nanoseconds d) const;

    // The token of the work running on this thread (set by CancellationScope); a never-cancelled
    // token when none is set.
    static CancellationToken current();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Makes `token` the current token of this thread for the scope's lifetime.
class CancellationScope {
public:
    explicit CancellationScope(CancellationToken token);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    CancellationToken previous_;
    bool hadPrevious_;
};

} // namespace velmora
