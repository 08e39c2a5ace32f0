#include "http_server.hpp"

#include "http_framing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstring>
#include <thread>

namespace vorn {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connections being served, against the cap; shared with the connection threads, which may
// outlive the accept loop. At the cap, a connection that waits for its next request (none in
// progress) may be closed to admit a new one, the longest-idle first.
struct Slots {
    // A connection while it waits for the first byte of a request.
    struct Idle {
        int fd = -1;
        bool evicted = false;
        std::list<Idle*>::iterator at;
    };

    std::mutex mutex;
    std::condition_variable changed;
    size_t used = 0;        // connection threads, the evicted ones that have not ended included
    size_t evicting = 0;    // evicted, not yet ended
    std::list<Idle*> idle;  // longest-idle first

    // Until a new connection may be accepted: a slot is free, or an idle one can be freed.
    void wait_for_room(size_t cap) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return used - evicting < cap || !idle.empty(); });
    }

    // Takes a slot for an accepted connection, closing the longest-idle one when at the cap.
    void admit(size_t cap) {
        std::unique_lock lock(mutex);
        while (used - evicting >= cap) {
            // One whose request has arrived but is not read yet is no longer idle.
            const auto oldest = std::ranges::find_if(idle, [](const Idle* c) {
                char byte;
                return ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
            });
            if (oldest == idle.end()) {
                changed.wait_for(lock, std::chrono::milliseconds(10));
                continue;
            }
            (*oldest)->evicted = true;
            ++evicting;
            // Its thread wakes from poll, sees the end and closes the descriptor; until it
            // leaves the list under this lock, the descriptor is still its own.
            ::shutdown((*oldest)->fd, SHUT_RDWR);
            idle.erase(oldest);
        }
        ++used;
    }

    void release(bool evicted) {
        {
            std::lock_guard lock(mutex);
            --used;
            if (evicted) --evicting;
        }
        changed.notify_all();
    }

    void enter_idle(Idle& me) {
        {
            std::lock_guard lock(mutex);
            me.at = idle.insert(idle.end(), &me);
        }
        changed.notify_all();
    }

    // False when the connection was closed to admit another one meanwhile.
    bool leave_idle(Idle& me) {
        std::lock_guard lock(mutex);
        if (me.evicted) return false;
        idle.erase(me.at);
        return true;
    }
};

// One client connection. Reads and sends wait with poll, so that the idle close and the
// deadline of the whole head apply to reading, and to sending both the send timeout (no
// progress for that long) and the deadline of the whole reply.
class Connection {
public:
    Connection(common::UniqueFd fd, std::string remote, const ServerConfig& config, Slots& slots)
        : fd_(std::move(fd)), remote_(std::move(remote)), config_(config), slots_(slots) {
        idle_.fd = fd_.get();
    }

    // Whether it was closed to admit another connection.
    bool evicted() const { return idle_.evicted; }

    // Serves requests until the client closes, asks to, stalls, or sends something malformed.
    void serve(const HttpServer::Handler& handler) {
        for (;;) {
            auto head = read_head();
            if (!head) return;
            if (!*head) {
                if (send_reply({400, "", ""}, false, true)) linger();
                return;
            }
            const auto& request = **head;
            // A client that waits for leave to send its body would otherwise wait its own timeout.
            if (request.expect_continue && request.content_length > buffer_.size() &&
                !send_all("HTTP/1.1 100 Continue\r\n\r\n", SteadyClock::now() + config_.reply_deadline))
                return;
            // The body is never read, but it must be consumed to reach the next request.
            if (!skip_body(request.content_length)) return;
            Reply reply;
            try {
                reply = handler(Request{request.target, remote_});
            } catch (...) {
                reply = internal_error_reply();
            }
            if (!send_reply(reply, request.keep_alive, request.method != "HEAD")) return;
            if (!request.keep_alive) return linger();
        }
    }

private:
    // Sends every byte by `deadline`, waiting at most the send timeout for each bit of room;
    // false when the peer is gone, stopped reading or is too slow.
    bool send_all(std::string_view bytes, SteadyClock::time_point deadline) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                std::min(deadline, SteadyClock::now() + config_.send_timeout) - SteadyClock::now());
            pollfd p{fd_.get(), POLLOUT, 0};
            if (left.count() <= 0 || (::poll(&p, 1, static_cast<int>(left.count())) == 0)) return false;
        }
        return true;
    }

    // The head and the body, the body's rest as it is made; false when the connection has to end.
    bool send_reply(const Reply& reply, bool keep_alive, bool with_body) {
        const auto deadline = SteadyClock::now() + config_.reply_deadline;
        std::string bytes = http::render_head(reply, keep_alive, std::chrono::system_clock::now());
        // A small body goes out with the head, in one segment; a large one is not copied.
        const bool apart = with_body && reply.body.size() > 16 * 1024;
        if (with_body && !apart) bytes += reply.body;
        if (!send_all(bytes, deadline) || (apart && !send_all(reply.body, deadline))) return false;
        if (!with_body || !reply.rest) return true;
        // Never more or fewer bytes than the head announced.
        uint64_t left = reply.rest->size();
        for (;;) {
            if (!reply.rest->next(bytes) || bytes.size() > left) return false;
            if (bytes.empty()) return left == 0;
            left -= bytes.size();
            if (!send_all(bytes, deadline)) return false;
        }
    }

    // Whether input (or its end) arrives by `until` and within the idle time.
    bool wait_readable(SteadyClock::time_point until) {
        for (;;) {
            const auto now = SteadyClock::now();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(until, now + config_.idle) - now);
            if (left.count() <= 0) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0;
        }
    }

    // Appends what arrives by `until` (and within the idle time); false when the client closed,
    // failed or stayed silent.
    bool receive(SteadyClock::time_point until, size_t most = 8192) {
        for (;;) {
            if (!wait_readable(until)) return false;
            char chunk[8192];
            const ssize_t n = ::recv(fd_.get(), chunk, std::min(most, sizeof chunk), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    // None: the connection ends without a reply. An empty head: malformed, answered with 400.
    std::optional<std::optional<http::RequestHead>> read_head() {
        // The head's clock starts at its first byte; until then only the idle close applies.
        std::optional<SteadyClock::time_point> deadline;
        http::HeadScan scan;
        while ((scan = http::scan_head(buffer_)).kind != http::HeadScan::Complete) {
            if (scan.kind == http::HeadScan::TooLarge || scan.kind == http::HeadScan::Malformed)
                return std::optional<http::RequestHead>();
            if (!deadline && !buffer_.empty()) deadline = SteadyClock::now() + config_.head_deadline;
            if (buffer_.empty()) {
                // Leaves the idle list before reading: until then the request's bytes wait in
                // the socket, where the eviction sees them and passes this connection over.
                slots_.enter_idle(idle_);
                const bool readable = wait_readable(SteadyClock::time_point::max());
                if (!slots_.leave_idle(idle_) || !readable || !receive(SteadyClock::time_point::max()))
                    return std::nullopt;
                continue;
            }
            if (!receive(*deadline)) return std::nullopt;
        }
        auto head =
            http::parse_request_head(std::string_view(buffer_).substr(scan.start, scan.length - 2 - scan.start));
        buffer_.erase(0, scan.length);
        return head;
    }

    bool skip_body(uint64_t left) {
        for (;;) {
            const size_t have = std::min<uint64_t>(left, buffer_.size());
            buffer_.erase(0, have);
            left -= have;
            if (left == 0) return true;
            if (!receive(SteadyClock::time_point::max(), std::min<uint64_t>(left, 8192))) return false;
        }
    }

    // Before a close while the client may still be sending: a close over unread input sends a
    // reset, which can throw away the reply before the client reads it. So the write side ends
    // first and what still comes in is read and dropped for a moment.
    void linger() {
        ::shutdown(fd_.get(), SHUT_WR);
        const auto until = SteadyClock::now() + config_.linger;
        while (receive(until)) buffer_.clear();
    }

    common::UniqueFd fd_;
    std::string remote_;
    const ServerConfig& config_;
    Slots& slots_;
    Slots::Idle idle_;
    std::string buffer_;
};

}  // namespace

Reply internal_error_reply() {
    return Reply{500, "text/html; charset=utf-8",
                 "<h1>Internal Server Error</h1><p>An internal error has occurred on the server.</p>"};
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::expected<HttpServer, common::IoError> HttpServer::bind(const std::string& host, uint16_t port,
                                                            ServerConfig config) {
    if (config.max_connections == 0) {
        // The rest of the descriptors stay for the service's own files, devices and programs.
        rlimit limit{};
        const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        config.max_connections = static_cast<size_t>(std::clamp<rlim_t>(soft / 2, 1, 1024));
    }
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(common::IoError::last());
    int yes = 1;
    // SO_REUSEADDR only: port reuse would let a second instance bind the same port beside this one.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        return std::unexpected(common::IoError::from_errno(EINVAL));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(common::IoError::last());
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(common::IoError::last());
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return HttpServer(std::move(fd), ntohs(addr.sin_port), config);
}

common::IoError HttpServer::serve(Handler handler) {
    // Connection threads may outlive this call.
    const auto shared = std::make_shared<const Handler>(std::move(handler));
    const auto config = std::make_shared<const ServerConfig>(config_);
    const auto slots = std::make_shared<Slots>();
    for (;;) {
        // Over the cap, new connections wait in the listen backlog while every connection is in
        // the middle of a request.
        slots->wait_for_room(config->max_connections);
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
        slots->admit(config->max_connections);
        try {
            std::thread([fd = common::UniqueFd(client), remote = std::move(remote), shared, config, slots]() mutable {
                bool evicted = false;
                {
                    Connection connection(std::move(fd), std::move(remote), *config, *slots);
                    connection.serve(*shared);
                    evicted = connection.evicted();
                }
                slots->release(evicted);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to serve it: the descriptor went with the failed thread and the client
            // sees the connection close.
            slots->release(false);
        }
    }
}

}  // namespace vorn
