/*
 * Exercises Connection, Listener and callAsync over a real Unix socket in a temporary folder.
 * Server binds and starts a Listener with a peer requirement, records each refusal as "pid reason"
 * under its mutex, and installs the test's handler on every accepted connection. Server::connect
 * builds a client Connection and resumes it. The raw helpers skip Connection to send hand-made
 * frames: a 4-byte big-endian length, then JSON. runAsNobody lets the uid rules be checked from a
 * second user.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <atomic>
#include <future>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/ipc/AsyncCall.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "tests/support/TestSupport.h"

using namespace velmora;
using namespace velmora::ipc;

namespace {
// readlink does not NUL-terminate, so the string is built from the returned length; this is the
// path of the running test binary.
std::string selfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return std::string(buf, size_t(n));
}

// Trusts only this test binary and leaves the second field empty, the place where other tests put
// a required uid.
PeerRequirement trustSelf() { return PeerRequirement{{selfExe()}, std::nullopt}; }

// A server on a temporary socket whose handler is given by the test.
struct Server {
    // Owns the temporary folder, so the socket file lives as long as the Server.
    test::TempDir dir{"velmora-ipc"};
    std::string path = dir / "s.sock";
    std::unique_ptr<Listener> listener;
    std::mutex m;
    // Refusal entries as "pid reason", in the order the listener refused them; read them only
    // while holding m.
    std::vector<std::string> refused;

    // The socket is bound with mode 0666 so that a child running as nobody may connect as well.
    // setLimits comes before start so that the first accepted connection already sees the limits.
    explicit Server(Connection::RequestHandler handler, PeerRequirement req = trustSelf(),
                    Listener::Limits limits = {}) {
        listener = Listener::bind(path, 0666);
        listener->setLimits(limits);
        listener->start(
            req, "test.service",
            [this](const PeerCredentials& p, const std::string& why) {
                std::lock_guard lock(m);
                refused.push_back(std::to_string(p.pid) + " " + why);
            },
            [handler](const std::shared_ptr<Connection>& c) {
                c->setRequestHandler(handler);
                return true;
            });
    }
    // The client checks the server against serverReq; resume is called after construction so a
    // test can install handlers before any traffic, as the uid test does.
    std::shared_ptr<Connection> connect(PeerRequirement serverReq = trustSelf()) {
        auto c = Connection::client(path, "test.service", serverReq);
        c->resume();
        return c;
    }
};

// Returns -1 when connect fails, so a test can assert on the descriptor.
int rawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A generous bound for calls that are expected to succeed, so a slow machine does not turn them
// into failures.
const auto kLong = std::chrono::seconds(20);

// Big-endian frame length: 1025 gives the bytes 00 00 04 01.
std::string header(uint32_t n) {
    return {char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
}

// Sends one request on a raw socket: true when a reply frame comes back, false when the server
// closes the connection instead.
bool rawCall(int fd, const std::string& bytes) {
    if (!writeAll(fd, bytes)) return false;
    char c[4];
    // MSG_WAITALL waits for the whole 4-byte length of a reply; a close gives 0, and a reset gives
    // -1.
    return recv(fd, c, 4, MSG_WAITALL) == 4;
}

// Replies [op, args], so a test can tell which request was answered.
Json echo(Connection&, const std::string& op, const Json& args) { return Json::array({op, args}); }
} // namespace

// The handler sends two one-way progress messages and then replies. Since progress is checked
// right after callSync returns, both must have arrived before the reply. The peer pid is our own
// because server and client share this process.
TEST(Connection, RepliesAndOneWayMessagesCrossBothWays) {
    std::promise<Json> clientSent;
    Server server([&](Connection& c, const std::string& op, const Json& args) -> Json {
        if (op == "work") {
            c.send("progress", Json::array({"writing", 1, 2}));
            c.send("progress", Json::array({"writing", 2, 2}));
            return Json::array({true, "done " + args[0].get<std::string>()});
        }
        return Json::array();
    });
    auto client = server.connect();
    std::vector<Json> progress;
    std::mutex pm;
    client->setOneWayHandler([&](const std::string& op, const Json& args) {
        std::lock_guard lock(pm);
        progress.push_back(Json::array({op, args}));
    });
    auto r = client->callSync("work", Json::array({"it"}), kLong);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(*r.reply, Json::array({true, "done it"}));
    std::lock_guard lock(pm);
    ASSERT_EQ(progress.size(), 2u); // delivered in order, before the reply
    EXPECT_EQ(progress[1][1], Json::array({"writing", 2, 2}));
    auto peer = client->peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, getpid());
    client->invalidate();
}

// The blocking promise shows that a's first call is inside the handler. b is then served while a's
// ping, queued behind it, has not completed, so aDone is still 0.
TEST(Connection, CallsOnOneConnectionAreSerialButConnectionsRunConcurrently) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocking;
    Server server([&](Connection&, const std::string& op, const Json&) -> Json {
        if (op == "block") {
            blocking.set_value();
            released.wait();
        }
        return Json::array({op});
    });
    auto a = server.connect();
    auto b = server.connect();
    std::atomic<int> aDone{0};
    std::promise<void> aPing;
    a->call("block", Json::array(), [&](CallResult) { ++aDone; });
    blocking.get_future().wait();
    a->call("ping", Json::array(), [&](CallResult r) {
        EXPECT_TRUE(r.ok());
        ++aDone;
        aPing.set_value();
    });
    auto rb = b->callSync("ping", Json::array(), kLong); // another connection is not held up
    ASSERT_TRUE(rb.ok());
    EXPECT_EQ(aDone.load(), 0); // a's ping waits behind its blocked call
    release.set_value();
    aPing.get_future().wait();
    EXPECT_EQ(aDone.load(), 2);
    a->invalidate();
    b->invalidate();
}

// The handler invalidates its own server-side connection. Both waiting calls must end exactly once
// with an "interrupted" error, and the interruption handler must run once.
TEST(Connection, ADroppedConnectionEndsEveryWaitingCallOnce) {
    Server server([&](Connection& c, const std::string& op, const Json&) -> Json {
        if (op == "drop") c.invalidate(); // the service goes away mid-call
        return Json::array({1});
    });
    auto client = server.connect();
    std::atomic<int> completions{0}, interruptions{0}, invalidations{0};
    std::promise<void> both;
    std::atomic<int> pending{2};
    client->setInterruptionHandler([&] { ++interruptions; });
    client->setInvalidationHandler([&] { ++invalidations; });
    for (int i = 0; i < 2; ++i)
        client->call("drop", Json::array(), [&](CallResult r) {
            EXPECT_FALSE(r.ok());
            EXPECT_NE(r.error.find("interrupted"), std::string::npos) << r.error;
            ++completions;
            if (--pending == 0) both.set_value();
        });
    both.get_future().wait();
    EXPECT_EQ(completions.load(), 2);
    EXPECT_EQ(interruptions.load(), 1);
    // The connection has already ended, so invalidating it does not run the invalidation handler,
    // and later calls fail.
    client->invalidate(); // after the end: no second handler
    EXPECT_EQ(invalidations.load(), 0);
    auto late = client->callSync("x", Json::array(), kLong);
    EXPECT_FALSE(late.ok());
}

// The 50 ms call gives up while the handler is still blocked. The handler answers "late" to every
// op, so "y" gets its own reply after "x" finishes, and the discarded reply of "x" is not handed
// to "y".
TEST(Connection, ASilentServiceTimesOutTheSynchronousCall) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Server server([&](Connection&, const std::string&, const Json&) -> Json {
        released.wait();
        return Json::array({"late"});
    });
    auto client = server.connect();
    auto r = client->callSync("x", Json::array(), std::chrono::milliseconds(50));
    EXPECT_FALSE(r.ok());
    release.set_value();
    auto again = client->callSync("y", Json::array(), kLong); // the late reply went nowhere
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again.reply, Json::array({"late"}));
    client->invalidate();
}

// First case: the server trusts /bin/true, so the refusal entry must begin with this process's pid
// and a space.
TEST(Connection, PeersThatFailTheRequirementAreRefusedOnBothEnds) {
    // The server trusts another executable: this client is refused and logged with its pid.
    {
        Server server([](Connection&, const std::string&, const Json&) { return Json::array({1}); },
                      PeerRequirement{{"/bin/true"}, std::nullopt});
        auto client = server.connect();
        auto r = client->callSync("x", Json::array(), kLong);
        EXPECT_FALSE(r.ok());
        std::lock_guard lock(server.m);
        ASSERT_EQ(server.refused.size(), 1u);
        EXPECT_EQ(server.refused[0].rfind(std::to_string(getpid()) + " ", 0), 0u) << server.refused[0];
    }
    // The client wants a server running as another user: it never talks to this one.
    {
        Server server([](Connection&, const std::string&, const Json&) { return Json::array({1}); });
        std::promise<void> invalidated;
        auto client = Connection::client(server.path, "test.service", PeerRequirement{{selfExe()}, uid_t(4242)});
        client->setInvalidationHandler([&] { invalidated.set_value(); });
        client->resume();
        invalidated.get_future().wait();
        EXPECT_FALSE(client->callSync("x", Json::array(), kLong).ok());
    }
}

TEST(Connection, AServerWantingRootRefusesAnUnprivilegedClient) {
    Server server([](Connection&, const std::string&, const Json&) { return Json::array({1}); },
                  PeerRequirement{{selfExe()}, uid_t(0)});
    std::string path = server.path;
    // Runs as nobody against a server that requires uid 0. Either EOF or an error counts as
    // refused, because the server may close with our frame still unread, which resets the
    // connection.
    int rc = test::runAsNobody([&] {
        int fd = rawConnect(path);
        if (fd < 0) return 2;
        std::string frame = encodeFrame(Json{{"id", 1}, {"op", "x"}, {"args", Json::array()}});
        writeAll(fd, frame);
        char c;
        ssize_t n = recv(fd, &c, 1, 0); // closed without an answer
        close(fd);
        return n <= 0 ? 0 : 1; // EOF, or a reset when our request was left unread
    });
    EXPECT_EQ(rc, 0);
    std::lock_guard lock(server.m);
    ASSERT_EQ(server.refused.size(), 1u);
    EXPECT_NE(server.refused[0].find("uid"), std::string::npos);
}

// Three bad inputs: a length of 0xffffffff; a body "[1]" that is valid JSON but not an object; and
// a 5-byte body "{\"id\"" that is not whole JSON. shutdown(SHUT_WR) gives the server EOF, so it
// cannot keep waiting for more bytes.
TEST(Connection, GarbageOnTheWireClosesThatConnectionOnly) {
    Server server([](Connection&, const std::string& op, const Json& args) { return Json::array({op, args}); });
    for (std::string garbage : {std::string("\xff\xff\xff\xff", 4), std::string("\x00\x00\x00\x03[1]", 7),
                                std::string("\x00\x00\x00\x05{\"id\"", 9)}) {
        int fd = rawConnect(server.path);
        ASSERT_GE(fd, 0);
        writeAll(fd, garbage);
        shutdown(fd, SHUT_WR);
        char c;
        EXPECT_LE(recv(fd, &c, 1, 0), 0); // closed, never answered
        close(fd);
    }
    // Wrongly shaped messages are ignored; well-formed ones still work on a fresh connection.
    auto client = server.connect();
    auto r = client->callSync("ok", Json::array({1, "two"}), kLong);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.reply, Json::array({"ok", Json::array({1, "two"})}));
    client->invalidate();
}

// The exception's message becomes the call's error text.
TEST(Connection, AHandlerThatThrowsAnswersAnErrorInsteadOfAReply) {
    Server server([](Connection&, const std::string&, const Json&) -> Json { throw std::runtime_error("nope"); });
    auto client = server.connect();
    auto r = client->callSync("x", Json::array(), kLong);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "nope");
    EXPECT_TRUE(client->isValid()); // the connection itself carries on
    client->invalidate();
}

TEST(AsyncCall, ResumesOnceWithReplyErrorOrTimeOut) {
    int argc = 0;
    // callAsync needs a Qt application object for QCoro to run the coroutines.
    QCoreApplication app(argc, nullptr);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Server server([&](Connection&, const std::string& op, const Json&) -> Json {
        if (op == "hang") released.wait();
        return Json::array({op});
    });
    auto client = server.connect();
    std::vector<std::chrono::nanoseconds> slept;
    // Records the requested time-out and finishes at once, so the 8-second time-out happens
    // without any waiting.
    Sleeper instant = [&](std::chrono::nanoseconds d) -> QCoro::Task<void> {
        slept.push_back(d);
        co_return;
    };

    // No time-out is given here, so the sleeper is not used and slept stays empty until the "hang"
    // call.
    auto reply = QCoro::waitFor(callAsync(client, "hello", Json::array(), std::nullopt));
    EXPECT_EQ(reply.ending, Ending::reply);
    EXPECT_EQ(reply.reply, Json::array({"hello"}));

    auto timedOut = QCoro::waitFor(callAsync(client, "hang", Json::array(), std::chrono::seconds(8), instant));
    EXPECT_EQ(timedOut.ending, Ending::timeout);
    // Exactly one sleep, of the 8 seconds passed in, proves the time-out value reached the sleeper
    // unchanged.
    ASSERT_EQ(slept.size(), 1u);
    EXPECT_EQ(slept[0], std::chrono::seconds(8));
    release.set_value();

    // The late reply of "hang" is dropped; the next call gets its own.
    auto next = QCoro::waitFor(callAsync(client, "next", Json::array(), std::chrono::seconds(30)));
    EXPECT_EQ(next.ending, Ending::reply);
    EXPECT_EQ(next.reply, Json::array({"next"}));

    client->invalidate();
    // After invalidate, the call ends with Ending::error and a non-empty message, not with a
    // time-out.
    auto error = QCoro::waitFor(callAsync(client, "gone", Json::array(), std::chrono::seconds(30)));
    EXPECT_EQ(error.ending, Ending::error);
    EXPECT_FALSE(error.error.empty());
}

// Three places in all, two per uid. The test's third connection exceeds its uid's share; the
// expected message shows the test runs as uid 0.
TEST(Listener, CapsLiveConnectionsPerUidAndInAll) {
    Listener::Limits limits;
    limits.maxConnections = 3;
    limits.maxConnectionsPerUid = 2;
    Server server(echo, trustSelf(), limits);
    auto first = server.connect(), second = server.connect(), third = server.connect();
    EXPECT_TRUE(first->callSync("a", Json::array(), kLong).ok());
    EXPECT_TRUE(second->callSync("b", Json::array(), kLong).ok());
    EXPECT_FALSE(third->callSync("c", Json::array(), kLong).ok()); // a third of this uid
    // Another user still gets the last place; beyond it nobody does.
    std::string path = server.path, frame = encodeFrame(Json{{"id", 1}, {"op", "x"}, {"args", Json::array()}});
    // As nobody, the first connection takes the last free place and the second exceeds the total.
    // Bit 1 means the first was refused; bit 2 means the second was served. Zero means both
    // behaved as expected.
    EXPECT_EQ(test::runAsNobody([&] {
                  int served = rawConnect(path), refused = rawConnect(path);
                  return (rawCall(served, frame) ? 0 : 1) | (rawCall(refused, frame) ? 2 : 0);
              }),
              0);
    {
        std::lock_guard lock(server.m);
        ASSERT_EQ(server.refused.size(), 2u);
        EXPECT_NE(server.refused[0].find("too many connections of uid 0"), std::string::npos) << server.refused[0];
        EXPECT_NE(server.refused[1].find("too many connections"), std::string::npos) << server.refused[1];
    }
    // A connection that ends gives its place back.
    first->invalidate();
    bool served = false;
    for (int i = 0; i < 200 && !served; ++i) {
        auto again = server.connect();
        served = again->callSync("d", Json::array(), kLong).ok();
        again->invalidate();
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    second->invalidate();
}

// The incoming frame limit is 1024 bytes, and an unfinished frame is allowed 200 ms.
TEST(Listener, FramesOverTheLimitOrLeftUnfinishedEndTheirConnection) {
    Listener::Limits limits;
    limits.connection.maxIncomingFrame = 1024;
    limits.connection.frameTimeout = std::chrono::milliseconds(200);
    Server server(echo, trustSelf(), limits);
    const std::string head = R"({"id":1,"op":"x","args":[")", tail = R"("]})";
    // Padding with 'p' makes the body exactly 1024 bytes, the limit itself.
    std::string at = head + std::string(1024 - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(at.size(), 1024u);
    int fd = rawConnect(server.path);
    EXPECT_TRUE(rawCall(fd, header(1024) + at)); // the limit itself is served
    close(fd);
    fd = rawConnect(server.path);
    // A header claiming 1025 bytes ends the connection before the body is read.
    EXPECT_FALSE(rawCall(fd, header(1025) + "{")); // one byte more is not read
    close(fd);
    // A frame begun and never finished is dropped after the time-out; a quiet connection that
    // has begun none is kept.
    int quiet = rawConnect(server.path);
    fd = rawConnect(server.path);
    // A frame announced as 40 bytes but given only 7 is dropped once the 200 ms time-out passes.
    EXPECT_FALSE(rawCall(fd, header(40) + "{\"id\":1"));
    close(fd);
    pollfd p{quiet, POLLIN, 0};
    // Waiting 300 ms, longer than the frame time-out, shows that a connection which began no frame
    // is neither answered nor closed, and it is still served afterwards.
    EXPECT_EQ(poll(&p, 1, 300), 0);
    EXPECT_TRUE(rawCall(quiet, header(uint32_t(at.size())) + at));
    close(quiet);
}

TEST(Connection, WhatIsTooLargeToSendFailsThatCallWithAnError) {
    Listener::Limits limits;
    // The server's outgoing limit, so the 2000-character reply to "big" cannot be sent and the
    // call gets an error instead.
    limits.connection.maxOutgoingFrame = 1024;
    Server server(
        [](Connection&, const std::string& op, const Json& args) -> Json {
            if (op == "big") return Json::array({std::string(2000, 'r')});
            return Json::array({op, args});
        },
        trustSelf(), limits);
    auto client = server.connect();
    auto big = client->callSync("big", Json::array(), kLong);
    EXPECT_FALSE(big.ok());
    EXPECT_EQ(big.error, "The reply was too large to send.");
    // The client's own limit: its request never leaves, and the connection carries on.
    auto small = Connection::client(server.path, "test.service", trustSelf());
    ConnectionLimits clientLimits;
    clientLimits.maxOutgoingFrame = 1024;
    // The limits are set before resume. The 2000-byte argument makes the request exceed 1024, so
    // it fails locally and is never sent, while the connection stays usable.
    small->setLimits(clientLimits);
    small->resume();
    auto tooLarge = small->callSync("x", Json::array({std::string(2000, 'q')}), kLong);
    EXPECT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error, "The request was too large to send.");
    auto fine = small->callSync("y", Json::array({1}), kLong);
    ASSERT_TRUE(fine.ok()) << fine.error;
    EXPECT_EQ(*fine.reply, Json::array({"y", Json::array({1})}));
    // The first client's connection also survived its failed reply.
    EXPECT_TRUE(client->callSync("z", Json::array(), kLong).ok());
    client->invalidate();
    small->invalidate();
}
