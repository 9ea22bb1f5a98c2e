#pragma once
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "platform/ipc/Connection.h"

namespace velmora::ipc {

// Waits for a duration on the event loop; tests put in one that records and returns at once.
using Sleeper = std::function<QCoro::Task<void>(std::chrono::nanoseconds)>;
Sleeper realTimeSleeper();

enum class Ending { reply, error, timeout };

struct AsyncResult {
    Ending ending = Ending::error;
    Json reply;        // the reply array when ending == reply
    std::string error; // the connection's error text when ending == error
};

// Sends a request and resumes the awaiting coroutine exactly once, on the thread that awaits
// (it must run a Qt event loop): with the reply, with the connection's error, or when `timeout`
// (if any) has passed on `sleeper`. Whatever comes later is dropped.
QCoro::Task<AsyncResult> callAsync(std::shared_ptr<Connection> connection, std::string op, Json args,
                                   std::optional<std::chrono::nanoseconds> timeout,
                                   Sleeper sleeper = realTimeSleeper());

// `co_await abandon()` in a member coroutine whose object died while it waited: the coroutine and
// every caller awaiting it stay suspended for good, so none of them runs on freed memory. Their
// frames are not freed; that happens only to calls still pending when their owner goes away.
struct Abandon {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};
inline Abandon abandon() { return {}; }

} // namespace velmora::ipc
