// The HTTP front over loopback, driven by a raw socket client that can misbehave.

#include "common/unique_fd.hpp"
#include "http_framing.hpp"
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::UniqueFd;

namespace {

// A server on an ephemeral loopback port whose handler answers the raw target; it runs until
// the test program ends.
struct Server {
    uint16_t port = 0;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    explicit Server(vorn::HttpServer::Handler handler = {}) {
        auto server = vorn::HttpServer::bind("127.0.0.1", 0);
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

UniqueFd connect_to(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    return fd;
}

// Sends what the socket takes; false once the peer is gone.
bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

struct Received {
    std::string bytes;
    enum End { Eof, Reset, Timeout } end;
    Clock::duration took;
};

// Reads until the server closes, resets, or `limit` passes.
Received read_all(int fd, Clock::duration limit = 5s) {
    Received r{{}, Received::Timeout, {}};
    const auto start = Clock::now();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            r.bytes.append(chunk, static_cast<size_t>(n));
            continue;
        }
        r.end = n == 0 ? Received::Eof : Received::Reset;
        break;
    }
    r.took = Clock::now() - start;
    return r;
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

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
    Server server;
    auto fd = connect_to(server.port);
    ASSERT_TRUE(send_text(fd.get(), "POST /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // A client waits only a moment (curl: one second) before sending the body unasked.
    const auto interim = read_all(fd.get(), 500ms);
    EXPECT_EQ(interim.bytes, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(send_text(fd.get(), "helloGET /next HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto rest = read_all(fd.get());
    EXPECT_TRUE(rest.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << rest.bytes;
    EXPECT_TRUE(rest.bytes.ends_with("\r\n\r\n/next")) << "the body was consumed: " << rest.bytes;
    EXPECT_EQ(*server.calls, 2);

    // A body sent along with the head needs no interim reply.
    auto eager = connect_to(server.port);
    ASSERT_TRUE(send_text(eager.get(), "POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"));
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
