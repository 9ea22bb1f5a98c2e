/*
 * Starts the helper executable as a child process on a socket in its own temporary folder,
 * trusting this test executable as a client, and collects the helper's stderr line by line on a
 * reader thread. The reader appends each complete line to lines_ under mutex_, wakes cv_, and sets
 * ended_ once the pipe closes; waitForLog and logLines read that same vector under the same lock.
 * connect and call talk to the helper through ipc::Connection, while callAs runs the separate call
 * program under a chosen uid. The constructor returns only once a "listening on" line has
 * appeared, so callers can connect straight away.
 */
#include "tests/helper/HelperProcess.h"

#include <condition_variable>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora::test {

HelperProcess::HelperProcess(std::vector<std::string> extraArgs,
                             std::vector<std::pair<std::string, std::string>> environment) {
    socket_ = dir_ / "helper.sock";
    std::vector<std::string> args = {"--socket", socket_, "--trust-client", selfExecutable()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    SpawnOptions options;
    options.environment = std::move(environment);
    options.environment.emplace_back("VELMORA_LOG_STDERR", "1");
    options.dieWithParent = true;
    child_ = ChildProcess::start(VELMORA_HELPER_EXE, args, options);
    if (!child_) throw std::runtime_error("helper did not start");
    // The stderr descriptor is captured by value, so the thread does not read child_ while the
    // object is being torn down.
    reader_ = std::thread([this, fd = child_->stderrFd()] {
        std::string pending;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            pending.append(buf, size_t(n));
            size_t nl;
            // Text without a newline waits in pending until the rest arrives; for example,
            // "ab\ncd" stores "ab" and keeps "cd".
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                cv_.notify_all();
            }
        }
        // Set when read returns 0 or fails, so waitForLog stops waiting on a helper that can no
        // longer log.
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    });
    if (!waitForLog("listening on")) throw std::runtime_error("helper did not come up");
}

HelperProcess::~HelperProcess() {
    // The reader blocks in read until the helper's stderr closes, so the child is killed and
    // reaped before the join.
    child_->signal(SIGKILL);
    child_->wait();
    if (reader_.joinable()) reader_.join();
}

std::shared_ptr<ipc::Connection> HelperProcess::connect(ipc::Connection::OneWayHandler onMessage) {
    auto c = ipc::Connection::client(socket_, "us.orlent.Velmora.helper",
                                     ipc::PeerRequirement{{VELMORA_HELPER_EXE}, uid_t(0)});
    if (onMessage) c->setOneWayHandler(std::move(onMessage));
    c->resume();
    return c;
}

ipc::CallResult HelperProcess::call(const std::string& op, const ipc::Json& args) {
    auto c = connect();
    // Each call uses a fresh connection and invalidates it afterwards, so no state carries over
    // between calls.
    auto r = c->callSync(op, args, std::chrono::seconds(60));
    c->invalidate();
    return r;
}

int HelperProcess::waitForExit() {
    auto st = child_->wait(std::chrono::seconds(60));
    // Gives -1 both on timeout and when the helper ended by a signal rather than exiting.
    if (!st || !WIFEXITED(*st)) return -1;
    return WEXITSTATUS(*st);
}

bool HelperProcess::waitForLog(const std::string& text) {
    std::unique_lock lock(mutex_);
    // The wait also ends on ended_ without a match, and it returns false on timeout, so the any_of
    // re-checks that a matching line was actually seen.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
        for (auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return ended_;
    }) && std::any_of(lines_.begin(), lines_.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
}

std::vector<std::string> HelperProcess::logLines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::optional<ipc::Json> HelperProcess::callAs(std::optional<uid_t> uid, const std::string& op, const ipc::Json& args) {
    ProcessOptions options;
    if (uid) {
        options.uid = *uid;
        // nobody's group is looked up, and any other uid gets the gid with the same number.
        options.gid = *uid == nobodyUid() ? nobodyGid() : gid_t(*uid);
    }
    options.timeout = std::chrono::seconds(60);
    auto r = runProcess(VELMORA_IPC_CALL_EXE, {socket_, VELMORA_HELPER_EXE, op, args.dump()}, options);
    if (!r.succeeded()) return std::nullopt;
    // With no callback and exceptions off, unparsable output comes back as a discarded value
    // instead of throwing.
    auto j = ipc::Json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

} // namespace velmora::test
