#pragma once
// A raw HTTP client over loopback, for tests that must misbehave: send part of a request, read
// slowly or never, hold many connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace test_helpers {

// Connects the socket `fd` to 127.0.0.1:`port`; a non-blocking one may still be connecting.
// The descriptor, or -1 with errno set (the caller still owns `fd`).
inline int connect_loopback(uint16_t port, int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) return -1;
    return fd;
}

// A new blocking socket connected to 127.0.0.1:`port`, or -1.
inline int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect_loopback(port, fd) >= 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Sends what the socket takes; false once the peer is gone.
inline bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

struct Received {
    std::string bytes;
    enum End { Eof, Reset, Timeout, Enough } end;
    std::chrono::steady_clock::duration took;
};

// Reads until the peer closes, resets, `limit` passes or `enough` bytes have come.
inline Received read_all(int fd, std::chrono::steady_clock::duration limit = std::chrono::seconds(5),
                         size_t enough = SIZE_MAX) {
    using Clock = std::chrono::steady_clock;
    Received r{{}, Received::Timeout, {}};
    const auto start = Clock::now();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            r.bytes.append(chunk, static_cast<size_t>(n));
            if (r.bytes.size() < enough) continue;
            r.end = Received::Enough;
            break;
        }
        r.end = n == 0 ? Received::Eof : Received::Reset;
        break;
    }
    r.took = Clock::now() - start;
    return r;
}

}  // namespace test_helpers
