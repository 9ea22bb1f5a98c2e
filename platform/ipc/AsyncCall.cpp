/*
 * Turns a callback-based Connection call into an awaitable result for QCoro coroutines. A shared
 * Once records the first of reply, error and time-out; the awaiter stores the suspended coroutine
 * and a helper QObject made on the awaiting thread before starting the call, and resumeOnce queues
 * the resumption onto that object so the coroutine continues on its own thread with the stored
 * value. Later endings find done set and are dropped.
 */
#include "platform/ipc/AsyncCall.h"

#include <coroutine>
#include <mutex>

#include <QCoro/QCoroTimer>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace velmora::ipc {

namespace {
// One call's guard: whichever of reply, error and time-out comes first resumes the waiter.
struct Once {
    std::mutex mutex;
    bool done = false;
    AsyncResult value;
    std::coroutine_handle<> waiter;
    QPointer<QObject> context; // lives on the waiting thread
};

void resumeOnce(const std::shared_ptr<Once>& once, AsyncResult result) {
    {
        std::lock_guard lock(once->mutex);
        // Only the first ending is stored; later ones return without touching the value.
        if (once->done) return;
        once->done = true;
        once->value = std::move(result);
    }
    QObject* context = once->context;
    // Once the helper object is gone there is no thread to resume on, and the waiter stays
    // suspended.
    if (!context) return;
    QMetaObject::invokeMethod(
        context,
        [once] {
            // The helper object carries only this one resumption, so it is deleted after queuing
            // it.
            if (once->context) once->context->deleteLater();
            once->waiter.resume();
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> timeoutTask(Sleeper sleeper, std::chrono::nanoseconds d, std::shared_ptr<Once> once) {
    co_await sleeper(d);
    // Runs even if the call already ended; resumeOnce then drops it.
    resumeOnce(once, AsyncResult{Ending::timeout, {}, {}});
}

struct CallAwaiter {
    std::shared_ptr<Once> once;
    std::function<void()> start;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        once->waiter = h;
        // The context is made here, on the awaiting thread and before start(), so a reply arriving
        // at once already finds it.
        once->context = new QObject;
        start();
    }
    AsyncResult await_resume() {
        std::lock_guard lock(once->mutex);
        return std::move(once->value);
    }
};
} // namespace

Sleeper realTimeSleeper() {
    return [](std::chrono::nanoseconds d) -> QCoro::Task<void> {
        co_await QCoro::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    };
}

QCoro::Task<AsyncResult> callAsync(std::shared_ptr<Connection> connection, std::string op, Json args,
                                   std::optional<std::chrono::nanoseconds> timeout, Sleeper sleeper) {
    auto once = std::make_shared<Once>();
    // A named awaiter: g++ 12 mishandles non-trivial temporaries in co_await expressions.
    CallAwaiter awaiter{once, [&] {
                            // The reference captures stay valid because start() runs inside
                            // await_suspend while this frame is suspended but alive.
                            connection->call(op, args, [once](CallResult r) {
                                if (r.reply)
                                    resumeOnce(once, AsyncResult{Ending::reply, std::move(*r.reply), {}});
                                else
                                    resumeOnce(once, AsyncResult{Ending::error, {}, std::move(r.error)});
                            });
                            // The time-out task is started, not awaited; its own copy of once
                            // keeps the shared state alive.
                            if (timeout) timeoutTask(sleeper ? sleeper : realTimeSleeper(), *timeout, once);
                        }};
    AsyncResult result = co_await awaiter;
    co_return result;
}

} // namespace velmora::ipc
