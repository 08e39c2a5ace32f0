#include "http_server.hpp"

#include "http_framing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vorn {

namespace {

constexpr int kIdleSeconds = 5;
constexpr auto kLinger = std::chrono::seconds(2);

// Sends the head and then the body, whole; false when the peer is gone.
bool send_reply(int fd, std::string_view head, std::string_view body) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    size_t first = 0;
    while (first < 2) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = 2 - first;
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (; first < 2 && static_cast<size_t>(n) >= parts[first].iov_len; ++first) n -= static_cast<ssize_t>(parts[first].iov_len);
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + n;
            parts[first].iov_len -= static_cast<size_t>(n);
        }
    }
    return true;
}

bool send_reply(int fd, const Reply& reply, bool keep_alive, bool with_body) {
    const std::string head = http::render_head(reply, keep_alive, std::chrono::system_clock::now());
    return send_reply(fd, head, with_body ? std::string_view(reply.body) : std::string_view());
}

// Before a close while the client may still be sending: a close over unread input sends a
// reset, which can throw away the reply before the client reads it. So the write side ends
// first and what still comes in is read and dropped for a moment.
void linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + kLinger;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

// Serves one connection until the client closes it, asks to, or sends something malformed.
void serve_connection(common::UniqueFd fd, std::string remote, std::shared_ptr<const HttpServer::Handler> handler) {
    timeval idle{kIdleSeconds, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::string buffer;
    for (;;) {
        http::HeadScan scan;
        while ((scan = http::scan_head(buffer)).kind != http::HeadScan::Complete) {
            if (scan.kind == http::HeadScan::TooLarge) {
                if (send_reply(fd.get(), {400, "", ""}, false, true)) linger(fd.get());
                return;
            }
            char chunk[8192];
            const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            buffer.append(chunk, static_cast<size_t>(n));
        }
        auto head = http::parse_request_head(std::string_view(buffer).substr(0, scan.length - 2));
        buffer.erase(0, scan.length);
        if (!head) {
            if (send_reply(fd.get(), {400, "", ""}, false, true)) linger(fd.get());
            return;
        }
        // A client that waits for leave to send its body would otherwise wait its own timeout.
        if (head->expect_continue && head->content_length > buffer.size() &&
            !send_reply(fd.get(), "HTTP/1.1 100 Continue\r\n\r\n", {}))
            return;
        // The body is never read, but it must be consumed to reach the next request.
        if (uint64_t left = head->content_length; left > 0) {
            const size_t have = std::min<uint64_t>(left, buffer.size());
            buffer.erase(0, have);
            left -= have;
            while (left > 0) {
                char chunk[8192];
                const ssize_t n = ::recv(fd.get(), chunk, std::min<uint64_t>(left, sizeof chunk), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                left -= static_cast<size_t>(n);
            }
        }
        Reply reply;
        try {
            reply = (*handler)(Request{head->target, remote});
        } catch (...) {
            reply = internal_error_reply();
        }
        if (!send_reply(fd.get(), reply, head->keep_alive, head->method != "HEAD")) return;
        if (!head->keep_alive) return linger(fd.get());
    }
}

}  // namespace

Reply internal_error_reply() {
    return Reply{500, "text/html; charset=utf-8",
                 "<h1>Internal Server Error</h1><p>An internal error has occurred on the server.</p>"};
}

std::expected<HttpServer, common::IoError> HttpServer::bind(const std::string& host, uint16_t port) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(common::IoError::last());
    int yes = 1;
    // SO_REUSEADDR only: port reuse would let a second instance bind the same port beside this one.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::unexpected(common::IoError::from_errno(EINVAL));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(common::IoError::last());
    if (::listen(fd.get(), 128) != 0) return std::unexpected(common::IoError::last());
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return HttpServer(std::move(fd), ntohs(addr.sin_port));
}

common::IoError HttpServer::serve(Handler handler) {
    // Connection threads may outlive this call.
    const auto shared = std::make_shared<const Handler>(std::move(handler));
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int client = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (client < 0) {
            // A client that went away before it was accepted, or a full process table, is passing.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                errno == ENOMEM || errno == EPROTO) {
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            return common::IoError::last();
        }
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char ip[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        std::string remote = fmt::format("{}:{}", ip, ntohs(peer.sin_port));
        try {
            std::thread(serve_connection, common::UniqueFd(client), std::move(remote), shared).detach();
        } catch (const std::system_error&) {
            // No thread to serve it: the descriptor went with the failed thread and the client
            // sees the connection close.
        }
    }
}

}  // namespace vorn
