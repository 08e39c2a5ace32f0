#pragma once
// A small HTTP/1.1 server: a thread per connection, every method and every request target
// handed to one handler as it came. cpp-httplib answers 400 itself to unknown methods and to a
// target with a second '?', before any handler runs, so the service does not use it here.

#include "common/io_error.hpp"
#include "common/unique_fd.hpp"
#include "request.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace vorn {

// How long a client may take, and how many may be served at once.
struct ServerConfig {
    std::chrono::milliseconds idle{5000};             // no byte for this long closes the connection
    std::chrono::milliseconds head_deadline{10000};   // from a request head's first byte to its end
    std::chrono::milliseconds send_timeout{10000};    // a send blocked this long ends the connection
    std::chrono::milliseconds reply_deadline{60000};  // a whole reply, however it progresses
    std::chrono::milliseconds linger{2000};           // draining input before closing after a reply
    // Connections served at once. At the cap the longest-idle connection (waiting for its next
    // request) is closed to admit a new one; while none is idle, new ones wait in the listen
    // backlog. 0: half the descriptor limit, at most 1024.
    size_t max_connections = 0;
};

// Raises the soft limit of open descriptors to the hard one.
void raise_descriptor_limit();

class HttpServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    // Listens on host:port (IPv4) with SO_REUSEADDR only and a backlog of SOMAXCONN.
    static std::expected<HttpServer, common::IoError> bind(const std::string& host, uint16_t port,
                                                           ServerConfig config = {});
    // Accepts connections until accepting fails for good; returns that error.
    common::IoError serve(Handler handler);
    uint16_t port() const { return port_; }

private:
    HttpServer(common::UniqueFd fd, uint16_t port, ServerConfig config)
        : fd_(std::move(fd)), port_(port), config_(config) {}
    common::UniqueFd fd_;
    uint16_t port_;
    ServerConfig config_;
};

// The reply to a handler that failed abnormally.
Reply internal_error_reply();

}  // namespace vorn
