// The HTTP front over loopback, driven by a raw socket client that can misbehave.

#include "common/unique_fd.hpp"
#include "http_framing.hpp"
#include "http_server.hpp"
#include "testing/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::UniqueFd;
using test_helpers::read_all;
using test_helpers::Received;
using test_helpers::send_text;

namespace {

// A server on an ephemeral loopback port whose handler answers the raw target; it runs until
// the test program ends.
struct Server {
    uint16_t port = 0;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    explicit Server(vorn::ServerConfig config = {}, vorn::HttpServer::Handler handler = {}) {
        auto server = vorn::HttpServer::bind("127.0.0.1", 0, config);
        if (!server) throw std::runtime_error(server.error().display());
        port = server->port();
        if (!handler)
            handler = [calls = calls](const vorn::Request& r) {
                ++*calls;
                return vorn::Reply{200, "text/plain; charset=utf-8", r.target};
            };
        std::thread([s = std::move(*server), handler]() mutable { s.serve(handler); }).detach();
    }
};

// Connects `fd` (by default a new blocking socket) to the server.
UniqueFd connect_to(uint16_t port, UniqueFd fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))) {
    if (test_helpers::connect_loopback(port, fd.get()) < 0) throw std::runtime_error("connect");
    return fd;
}

// A GET whose one extra field pads the head to exactly `size` bytes.
std::string head_of_size(size_t size) {
    const std::string start = "GET /padded HTTP/1.1\r\nConnection: close\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

}  // namespace

TEST(HttpServer, HeadLimitIsExact) {
    Server server;
    struct Case {
        size_t size;
        const char* status_line;
    } cases[] = {
        {vorn::http::kMaxHead, "HTTP/1.1 200 OK\r\n"},
        {vorn::http::kMaxHead + 1, "HTTP/1.1 400 Bad Request\r\n"},
        {70'000, "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        auto fd = connect_to(server.port);
        ASSERT_TRUE(send_text(fd.get(), head_of_size(c.size)));
        const auto reply = read_all(fd.get());
        EXPECT_TRUE(reply.bytes.starts_with(c.status_line)) << c.size << ": " << reply.bytes.substr(0, 40);
    }
}

TEST(HttpServer, BytesThatCannotBeAHeadAreRefusedAtOnce) {
    Server server;
    std::mt19937 random(23);
    std::string noise(1024, '\0');
    for (auto& c : noise) c = static_cast<char>(random() & 0xff);
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
    } cases[] = {
        {"bare LF line ends", "GET /a HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"1 KiB of random bytes", noise, "HTTP/1.1 400 Bad Request\r\n"},
        {"TLS ClientHello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(160, '\x5a'),
         "HTTP/1.1 400 Bad Request\r\n"},
        {"request line without a space", std::string(200, 'G'), "HTTP/1.1 400 Bad Request\r\n"},
        {"two Host lines", "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"empty lines before the request line", "\r\n\r\nGET /a HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        auto fd = connect_to(server.port);
        ASSERT_TRUE(send_text(fd.get(), c.request)) << c.name;
        // Well before the idle close of 5 s.
        const auto reply = read_all(fd.get(), 4s);
        EXPECT_TRUE(reply.bytes.starts_with(c.status_line)) << c.name << ": " << reply.bytes.substr(0, 40);
        EXPECT_EQ(reply.end, Received::Eof) << c.name;
    }
    // An empty line after a body, before the next request, as some clients send it.
    auto fd = connect_to(server.port);
    ASSERT_TRUE(send_text(
        fd.get(), "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto both = read_all(fd.get());
    EXPECT_TRUE(both.bytes.ends_with("\r\n\r\n/b")) << both.bytes;
    EXPECT_EQ(both.bytes.find("400"), std::string::npos) << both.bytes;
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
    Server server;
    auto fd = connect_to(server.port);
    ASSERT_TRUE(send_text(fd.get(), "POST /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // Without the interim reply the client would wait its own time (curl: one second) and
    // then send the body unasked; here it waits for good.
    const std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";
    const auto interim = read_all(fd.get(), 20s, continue_reply.size());
    EXPECT_EQ(interim.bytes, continue_reply);
    ASSERT_TRUE(send_text(fd.get(), "helloGET /next HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto rest = read_all(fd.get());
    EXPECT_TRUE(rest.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << rest.bytes;
    EXPECT_TRUE(rest.bytes.ends_with("\r\n\r\n/next")) << "the body was consumed: " << rest.bytes;
    EXPECT_EQ(*server.calls, 2);

    // A body sent along with the head needs no interim reply.
    auto eager = connect_to(server.port);
    ASSERT_TRUE(send_text(
        eager.get(), "POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"));
    EXPECT_TRUE(read_all(eager.get()).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpServer, ErrorRepliesReachAClientThatIsStillSending) {
    Server server;
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"oversized head", std::string(200'000, 'a')},
        {"malformed head and more behind it", "GET / HTTP/1.1\r\nBad header\r\n\r\n" + std::string(200'000, 'b')},
    };
    for (const auto& c : cases) {
        auto fd = connect_to(server.port);
        // More than the server reads: closing over unread input would send a reset.
        send_text(fd.get(), c.request);
        const auto reply = read_all(fd.get());
        EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name;
        EXPECT_EQ(reply.end, Received::Eof) << c.name << ": the close is orderly, not a reset";
    }
}

TEST(HttpServer, ASlowHeadIsClosedAtItsDeadline) {
    Server server({.idle = 1000ms, .head_deadline = 1500ms});
    // One byte every 300 ms never trips the idle close; the head's deadline ends it.
    auto drip = connect_to(server.port);
    const std::string request = "GET /slow HTTP/1.1\r\nX-Pad: " + std::string(40, 'a');
    const auto start = Clock::now();
    std::optional<Clock::duration> closed;
    for (size_t i = 0; i < request.size() && Clock::now() - start < 6s; ++i) {
        if (!send_text(drip.get(), request.substr(i, 1))) break;
        pollfd p{drip.get(), POLLIN, 0};
        if (::poll(&p, 1, 300) == 1) {
            closed = Clock::now() - start;
            break;
        }
    }
    ASSERT_TRUE(closed) << "still open after 6 s";
    EXPECT_GE(*closed, 1400ms);
    EXPECT_EQ(read_all(drip.get(), 1s).bytes, "") << "no reply to an unfinished head";
    EXPECT_EQ(*server.calls, 0);

    // A connection that sends nothing closes at the idle time; one that keeps up is served.
    auto silent = connect_to(server.port);
    const auto quiet = read_all(silent.get());
    EXPECT_EQ(quiet.end, Received::Eof);
    EXPECT_GE(quiet.took, 900ms);
    EXPECT_LT(quiet.took, 4s) << "closed for idleness, not by the reader's limit";
    auto prompt = connect_to(server.port);
    ASSERT_TRUE(send_text(prompt.get(), "GET /a HTTP/1.1\r\n\r\n"));
    // A pause within the idle time, on purpose.
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(send_text(prompt.get(), "GET /b HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto both = read_all(prompt.get());
    EXPECT_TRUE(both.bytes.ends_with("\r\n\r\n/b")) << both.bytes;
    EXPECT_EQ(*server.calls, 2);
}

TEST(HttpServer, AClientThatNeverReadsIsDroppedAfterTheSendTimeout) {
    const std::string big(256 * 1024, 'x');
    // One slot: while the stuck connection holds it, nobody else is served.
    Server server({.send_timeout = 500ms, .max_connections = 1}, [&big](const vorn::Request& r) {
        return vorn::Reply{200, "text/plain", r.target == "/big" ? big : r.target};
    });
    UniqueFd stuck(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;
    setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stuck = connect_to(server.port, std::move(stuck));
    // 64 replies of 256 KiB are far more than the socket buffers hold.
    std::string pipelined;
    for (int i = 0; i < 64; ++i) pipelined += "GET /big HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(send_text(stuck.get(), pipelined));

    auto next = connect_to(server.port);
    ASSERT_TRUE(send_text(next.get(), "GET /info HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto served = read_all(next.get(), 8s);
    EXPECT_TRUE(served.bytes.ends_with("\r\n\r\n/info")) << "the stuck connection was never dropped";
    const auto rest = read_all(stuck.get(), 20s);
    EXPECT_NE(rest.end, Received::Timeout);
    EXPECT_LT(rest.bytes.size(), 64 * big.size());
}

TEST(HttpServer, OverTheCapConnectionsWaitInTheBacklog) {
    Server server({.idle = 10s, .max_connections = 2});
    // Both in the middle of a request: neither may be closed to make room.
    auto first = connect_to(server.port);
    auto second = connect_to(server.port);
    ASSERT_TRUE(send_text(first.get(), "GET /held HTTP/1.1\r\n"));
    ASSERT_TRUE(send_text(second.get(), "GET /held HTTP/1.1\r\n"));
    // Well past the old backlog of 128: every one of them completes its handshake and waits.
    std::vector<UniqueFd> burst;
    for (int i = 0; i < 300; ++i) {
        burst.push_back(
            connect_to(server.port, UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))));
    }
    // A socket turns writable when its handshake completes; one refused turns writable too,
    // with its error set.
    const auto until = Clock::now() + 20s;
    size_t connected = 0;
    for (const auto& fd : burst) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd.get(), POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1 &&
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            ++connected;
    }
    EXPECT_EQ(connected, burst.size());
    burst.clear();

    auto waiting = connect_to(server.port);
    ASSERT_TRUE(send_text(waiting.get(), "GET /info HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(read_all(waiting.get(), 500ms).end, Received::Timeout) << "no slot: not served yet";
    first.reset();
    const auto served = read_all(waiting.get());
    EXPECT_TRUE(served.bytes.ends_with("\r\n\r\n/info")) << served.bytes;
    EXPECT_EQ(served.end, Received::Eof);
}

TEST(HttpServer, AtTheCapTheLongestIdleConnectionMakesRoom) {
    Server server({.idle = 20s, .head_deadline = 20s, .max_connections = 3});
    // Served once each and kept alive, idle from then on: `oldest` the longest.
    const auto served_once = [&] {
        auto fd = connect_to(server.port);
        EXPECT_TRUE(send_text(fd.get(), "GET /once HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(read_all(fd.get(), 5s, 1).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
        // Its thread marks it idle after the reply has gone out.
        std::this_thread::sleep_for(100ms);
        return fd;
    };
    auto oldest = served_once();
    auto younger = served_once();
    auto busy = connect_to(server.port);
    ASSERT_TRUE(send_text(busy.get(), "GET /busy HTTP/1.1\r\n"));

    struct Case {
        const char* name;
        int closed;  // 0: oldest, 1: younger
    } cases[] = {{"the longest-idle one goes first", 0}, {"then the next", 1}};
    std::vector<UniqueFd*> idle{&oldest, &younger};
    // Each new one stays open too, so that the next must again make room.
    std::vector<UniqueFd> admitted;
    const size_t reply_size = vorn::http::render_head({200, "text/plain; charset=utf-8", "/new"}, true, {}).size() + 4;
    for (const auto& c : cases) {
        auto& fd = admitted.emplace_back(connect_to(server.port));
        ASSERT_TRUE(send_text(fd.get(), "GET /new HTTP/1.1\r\n\r\n"));
        const auto reply = read_all(fd.get(), 5s, reply_size);
        EXPECT_TRUE(reply.bytes.ends_with("\r\n\r\n/new")) << c.name << ": " << reply.bytes;
        EXPECT_LT(reply.took, 1s) << c.name << ": not held until an idle close";
        const auto closed = read_all(idle[c.closed]->get(), 2s);
        EXPECT_EQ(closed.end, Received::Eof) << c.name;
        EXPECT_EQ(closed.bytes, "") << c.name << ": closed without a reply";
    }
    // The one in the middle of its head was never touched: it finishes and is served.
    ASSERT_TRUE(send_text(busy.get(), "Connection: close\r\n\r\n"));
    const auto finished = read_all(busy.get());
    EXPECT_TRUE(finished.bytes.ends_with("\r\n\r\n/busy")) << finished.bytes;
}

namespace {

// A handler that holds "/hold" until released (or 20 s), and answers every other target with
// itself, as the default one does.
struct Holding {
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    vorn::HttpServer::Handler handler() const {
        return [released = released](const vorn::Request& r) {
            if (r.target == "/hold") released.wait_for(20s);
            return vorn::Reply{200, "text/plain; charset=utf-8", r.target};
        };
    }
};

// A connection served once and kept alive, idle from then on.
UniqueFd served_once(uint16_t port, UniqueFd fd = {}) {
    if (!fd) fd = connect_to(port);
    EXPECT_TRUE(send_text(fd.get(), "GET /once HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(read_all(fd.get(), 5s, 1).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
    // Its thread marks it idle after the reply has gone out.
    std::this_thread::sleep_for(100ms);
    return fd;
}

}  // namespace

TEST(HttpServer, AtTheCapIdlenessCountsFromTheLastRequestAndARunningOneIsNeverClosed) {
    Holding hold;
    Server server({.idle = 20s, .head_deadline = 20s, .max_connections = 3}, hold.handler());
    // The first to connect, so idle the longest before its request, which then runs on.
    auto held = connect_to(server.port);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(send_text(held.get(), "GET /hold HTTP/1.1\r\n\r\n"));
    auto again = served_once(server.port);
    auto once = served_once(server.port);
    // Served a second time: now idle for less time than `once`.
    again = served_once(server.port, std::move(again));

    struct Case {
        const char* name;
        UniqueFd* closed;
    } cases[] = {{"idle since its one request", &once}, {"idle since its second request", &again}};
    std::vector<UniqueFd> admitted;
    for (const auto& c : cases) {
        auto& fd = admitted.emplace_back(connect_to(server.port));
        ASSERT_TRUE(send_text(fd.get(), "GET /new HTTP/1.1\r\n\r\n"));
        const auto reply = read_all(fd.get(), 5s, 1);
        EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << reply.bytes;
        const auto closed = read_all(c.closed->get(), 2s);
        EXPECT_EQ(closed.end, Received::Eof) << c.name;
        EXPECT_EQ(closed.bytes, "") << c.name;
    }
    hold.release->set_value();
    const auto finished = read_all(held.get(), 5s, 1);
    EXPECT_TRUE(finished.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << "the running request was cut off";
}

TEST(HttpServer, AConnectionThatTurnsIdleAtTheCapMakesRoomAtOnce) {
    Holding hold;
    Server server({.idle = 20s, .head_deadline = 20s, .max_connections = 1}, hold.handler());
    auto first = connect_to(server.port);
    ASSERT_TRUE(send_text(first.get(), "GET /hold HTTP/1.1\r\n\r\n"));
    auto waiting = connect_to(server.port);
    ASSERT_TRUE(send_text(waiting.get(), "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(read_all(waiting.get(), 300ms).end, Received::Timeout) << "no slot: not served yet";
    // Its reply sent, the first one waits for its next request: the one waiting takes its place
    // then, not at its idle close.
    hold.release->set_value();
    EXPECT_TRUE(read_all(first.get(), 5s, 1).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
    const auto served = read_all(waiting.get(), 2s);
    EXPECT_TRUE(served.bytes.ends_with("\r\n\r\n/next")) << served.bytes;
    EXPECT_EQ(read_all(first.get(), 2s).end, Received::Eof);
}

TEST(HttpServer, ConnectionsComingAndGoingAtTheCapAreServedOrClosedCleanly) {
    Server server({.idle = 20s, .head_deadline = 20s, .max_connections = 4});
    // In the middle of its head throughout: never closed to make room.
    auto busy = connect_to(server.port);
    ASSERT_TRUE(send_text(busy.get(), "GET /busy HTTP/1.1\r\n"));
    // Clients that connect, ask, and then close or stay a moment, idle, and ask again, far more
    // of them than the cap: connections end while the cap walks past them.
    std::atomic<int> served{0}, closed{0}, broken{0};
    std::vector<std::thread> clients;
    const auto until = Clock::now() + 1500ms;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            std::minstd_rand random(t);
            while (Clock::now() < until) {
                auto fd = connect_to(server.port);
                for (int i = 0; i < 3; ++i) {
                    const std::string target = fmt::format("/c{}-{}", t, i);
                    if (!send_text(fd.get(), fmt::format("GET {} HTTP/1.1\r\n\r\n", target))) break;
                    const size_t size =
                        vorn::http::render_head({200, "text/plain; charset=utf-8", target}, true, {}).size() +
                        target.size();
                    const auto reply = read_all(fd.get(), 5s, size);
                    // Closed to make room before its request arrived: not a byte of a reply.
                    if (reply.bytes.empty() && reply.end != Received::Timeout) {
                        ++closed;
                        break;
                    }
                    if (reply.bytes.size() == size && reply.bytes.starts_with("HTTP/1.1 200 OK\r\n") &&
                        reply.bytes.ends_with("\r\n\r\n" + target))
                        ++served;
                    else
                        ++broken;
                    if (random() % 2 == 0) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(broken, 0) << "a reply cut short, garbled or never sent";
    EXPECT_GT(served, 20);
    EXPECT_GT(closed, 0) << "never at the cap";
    ASSERT_TRUE(send_text(busy.get(), "Connection: close\r\n\r\n"));
    const auto finished = read_all(busy.get());
    EXPECT_TRUE(finished.bytes.ends_with("\r\n\r\n/busy")) << finished.bytes;
}

namespace {

// A body rest of `size` bytes of 'x' made in blocks, that may stop short; it records when the
// server let go of it.
struct CountedBody final : vorn::BodySource {
    uint64_t announced, made;
    std::shared_ptr<std::atomic<int64_t>> dropped_at;  // steady-clock milliseconds

    CountedBody(uint64_t announced, uint64_t made, std::shared_ptr<std::atomic<int64_t>> dropped_at)
        : announced(announced), made(made), dropped_at(std::move(dropped_at)) {}
    ~CountedBody() override {
        *dropped_at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    }
    uint64_t size() const override { return announced; }
    bool next(std::string& chunk) override {
        chunk.assign(std::min<uint64_t>(made, 65536), 'x');
        made -= chunk.size();
        return true;
    }
};

}  // namespace

TEST(HttpServer, ABodyMadeWhileSentIsSentAsAnnounced) {
    auto dropped = std::make_shared<std::atomic<int64_t>>(0);
    Server server({}, [&](const vorn::Request& r) {
        // "/short": made shorter than announced, as a log rewritten under a reply would be.
        const uint64_t made = r.target == "/short" ? 100'000 : 300'000;
        return vorn::Reply{200, "text/plain", "head-", std::make_shared<CountedBody>(300'000, made, dropped)};
    });
    struct Case {
        const char* target;
        size_t body;  // bytes after the reply head
        Received::End end;
    } cases[] = {{"/whole", 300'005, Received::Eof}, {"/short", 100'005, Received::Eof}};
    for (const auto& c : cases) {
        auto fd = connect_to(server.port);
        ASSERT_TRUE(send_text(fd.get(), fmt::format("GET {} HTTP/1.1\r\nConnection: close\r\n\r\n", c.target)));
        const auto reply = read_all(fd.get(), 10s);
        const auto head_end = reply.bytes.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << c.target;
        EXPECT_NE(reply.bytes.find("Content-Length: 300005\r\n"), std::string::npos) << c.target;
        EXPECT_EQ(reply.bytes.size() - head_end - 4, c.body) << c.target;
        EXPECT_EQ(reply.bytes.substr(head_end + 4, 6), "head-x") << c.target;
        EXPECT_EQ(reply.end, c.end) << c.target;
    }
    // A short body ends the connection: a request behind it is never read as part of it.
    auto fd = connect_to(server.port);
    ASSERT_TRUE(send_text(fd.get(), "GET /short HTTP/1.1\r\n\r\nGET /whole HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto both = read_all(fd.get(), 10s);
    EXPECT_EQ(both.bytes.find("HTTP/1.1 200 OK", 10), std::string::npos) << "no second reply";
    // HEAD announces the length and sends none of it.
    auto head = connect_to(server.port);
    ASSERT_TRUE(send_text(head.get(), "HEAD /whole HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto only_head = read_all(head.get());
    EXPECT_TRUE(only_head.bytes.ends_with(
        "Content-Length: 300005\r\nDate: " + only_head.bytes.substr(only_head.bytes.find("Date: ") + 6, 29) +
        "\r\nServer: vorn-dut\r\nConnection: close\r\n\r\n"))
        << only_head.bytes;
}

TEST(HttpServer, AReplyEndsAtItsDeadlineHoweverItProgresses) {
    auto dropped = std::make_shared<std::atomic<int64_t>>(0);
    Server server({.send_timeout = 1000ms, .reply_deadline = 2000ms}, [&](const vorn::Request&) {
        return vorn::Reply{200, "text/plain", "", std::make_shared<CountedBody>(1ull << 30, 1ull << 30, dropped)};
    });
    auto slow = connect_to(server.port);
    ASSERT_TRUE(send_text(slow.get(), "GET /big HTTP/1.1\r\n\r\n"));
    // A reader that takes 64 KiB every 20 ms never lets the send timeout pass, and would take
    // minutes for the whole body.
    const auto start = Clock::now();
    while (*dropped == 0 && Clock::now() - start < 15s) {
        char chunk[65536];
        ::recv(slow.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(*dropped, 0) << "still sending after 15 s";
    const auto took = std::chrono::milliseconds(*dropped) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch());
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4000ms);
}
