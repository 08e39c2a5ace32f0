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
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connections being served, against the cap; shared with the connection threads, which may
// outlive the accept loop. At the cap, a connection that waits for its next request (none in
// progress) may be closed to admit a new one, the longest-idle first. A request's own path
// touches only its connection's entry: the registry changes when connections come and go, and
// is walked only at the cap.
struct Slots {
    static constexpr int64_t kBusy = 0;
    static constexpr int64_t kEvicted = -1;

    // A connection, from its admission until its thread ends.
    struct Entry {
        explicit Entry(int fd) : fd(fd) {}
        const int fd;
        // kBusy while a request is in progress, the steady clock's count since the connection
        // has waited for its next one, kEvicted once closed to make room. Its thread moves it
        // between kBusy and idle; only the walk at the cap moves an idle one to kEvicted.
        std::atomic<int64_t> idle_since{kBusy};
    };
    using Handle = std::list<Entry>::iterator;

    std::mutex mutex;
    std::condition_variable changed;
    size_t used = 0;           // connection threads, the evicted ones that have not ended included
    size_t evicting = 0;       // evicted, not yet ended
    std::list<Entry> entries;  // under the mutex, and so is every descriptor in them
    // Set while the accept loop waits at the cap; only then does a connection that turns idle
    // wake it. Apart from what every admission writes.
    alignas(64) std::atomic<bool> waiting{false};

    // Until a new connection may be accepted: a slot is free, or an idle one can be freed.
    void wait_for_room(size_t cap) {
        std::unique_lock lock(mutex);
        while (used - evicting >= cap) {
            // Before the entries are read: a connection that turns idle meanwhile sees it.
            waiting.store(true);
            if (std::ranges::any_of(entries, [](const Entry& e) { return e.idle_since.load() > kBusy; })) break;
            changed.wait(lock);
        }
        stop_waiting();
    }

    // Takes a slot for an accepted connection, closing the longest-idle one when at the cap.
    Handle admit(size_t cap, int fd) {
        std::unique_lock lock(mutex);
        while (used - evicting >= cap) {
            waiting.store(true);
            if (!evict_longest_idle()) changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        stop_waiting();
        ++used;
        return entries.emplace(entries.end(), fd);
    }

    // Before the connection's descriptor closes: until then the walk may still use it.
    void release(Handle entry) {
        {
            std::lock_guard lock(mutex);
            --used;
            if (entry->idle_since.load() == kEvicted) --evicting;
            entries.erase(entry);
        }
        changed.notify_all();
    }

    void enter_idle(Entry& me, SteadyClock::time_point now) {
        me.idle_since.store(std::max<int64_t>(now.time_since_epoch().count(), kBusy + 1));
        // Paired with the store of `waiting` before the walk: either the walk sees this
        // connection idle, or this connection sees the accept loop waiting and wakes it.
        if (!waiting.load()) return;
        // Through the mutex, so that the wake cannot fall between the walk and its wait.
        {
            std::lock_guard lock(mutex);
        }
        changed.notify_all();
    }

    // False when the connection was closed to admit another one meanwhile.
    static bool leave_idle(Entry& me) {
        int64_t since = me.idle_since.load(std::memory_order_relaxed);
        return since != kEvicted && me.idle_since.compare_exchange_strong(since, kBusy);
    }

private:
    // Written only when set: every connection that turns idle reads it.
    void stop_waiting() {
        if (waiting.load(std::memory_order_relaxed)) waiting.store(false, std::memory_order_relaxed);
    }

    // Under the mutex. False while no connection is idle without a request waiting in its socket.
    bool evict_longest_idle() {
        std::vector<std::pair<int64_t, Entry*>> idle;
        for (auto& e : entries)
            if (const int64_t since = e.idle_since.load(); since > kBusy) idle.emplace_back(since, &e);
        std::ranges::sort(idle);
        for (auto [since, e] : idle) {
            // One whose request has arrived but is not read yet is no longer idle.
            char byte;
            if (::recv(e->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
            // Fails when it turned busy (or idle anew) since it was read.
            if (!e->idle_since.compare_exchange_strong(since, kEvicted)) continue;
            ++evicting;
            // Its thread wakes from poll, sees the end, and leaves the registry (through this
            // mutex) before it closes the descriptor.
            ::shutdown(e->fd, SHUT_RDWR);
            return true;
        }
        return false;
    }
};

// One client connection. Reads and sends wait with poll, so that the idle close and the
// deadline of the whole head apply to reading, and to sending both the send timeout (no
// progress for that long) and the deadline of the whole reply.
class Connection {
public:
    Connection(common::UniqueFd fd, std::string remote, const ServerConfig& config, Slots& slots, Slots::Handle entry)
        : fd_(std::move(fd)), remote_(std::move(remote)), config_(config), slots_(slots), entry_(entry) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Out of the registry before the descriptor closes with the members.
    ~Connection() { slots_.release(entry_); }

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
    // failed or stayed silent. `readable`: a poll has just said so.
    bool receive(SteadyClock::time_point until, size_t most = 8192, bool readable = false) {
        for (;;) {
            if (!std::exchange(readable, false) && !wait_readable(until)) return false;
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
                // Idle until the poll, busy again before reading: until then the request's bytes
                // wait in the socket, where the eviction sees them and passes this connection over.
                slots_.enter_idle(*entry_, SteadyClock::now());
                const bool readable = wait_readable(SteadyClock::time_point::max());
                if (!Slots::leave_idle(*entry_) || !readable || !receive(SteadyClock::time_point::max(), 8192, true))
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
    Slots::Handle entry_;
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
        const auto entry = slots->admit(config->max_connections, client);
        try {
            std::thread([fd = common::UniqueFd(client), remote = std::move(remote), shared, config, slots,
                         entry]() mutable {
                Connection(std::move(fd), std::move(remote), *config, *slots, entry).serve(*shared);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to serve it: the descriptor went with the failed thread and the client
            // sees the connection close. Never idle, so the walk never used the descriptor.
            slots->release(entry);
        }
    }
}

}  // namespace vorn
