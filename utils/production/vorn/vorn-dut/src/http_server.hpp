#pragma once
// A small HTTP/1.1 server: a thread per connection, every method and every request target
// handed to one handler as it came. cpp-httplib answers 400 itself to unknown methods and to a
// target with a second '?', before any handler runs, so the service does not use it here.

#include "common/io_error.hpp"
#include "common/unique_fd.hpp"
#include "service.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace vorn {

class HttpServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    // Listens on host:port (IPv4) with SO_REUSEADDR only.
    static std::expected<HttpServer, common::IoError> bind(const std::string& host, uint16_t port);
    // Accepts connections until accepting fails for good; returns that error.
    common::IoError serve(Handler handler);
    uint16_t port() const { return port_; }

private:
    HttpServer(common::UniqueFd fd, uint16_t port) : fd_(std::move(fd)), port_(port) {}
    common::UniqueFd fd_;
    uint16_t port_;
};

// The reply to a handler that failed abnormally.
Reply internal_error_reply();

}  // namespace vorn
