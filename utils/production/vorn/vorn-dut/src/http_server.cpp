#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vorn {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr int kIdleSeconds = 5;

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Unknown";
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

struct Head {
    std::string method, target, version;
    std::map<std::string, std::string> headers;  // names in lower case
};

std::optional<Head> parse_head(std::string_view text) {
    Head head;
    const auto line_end = text.find("\r\n");
    const std::string_view line = text.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    head.method = line.substr(0, sp1);
    head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    head.version = line.substr(sp2 + 1);
    if (head.method.empty() || head.target.empty() || !head.version.starts_with("HTTP/1.")) return std::nullopt;
    size_t pos = line_end + 2;
    while (pos < text.size()) {
        const auto end = text.find("\r\n", pos);
        const std::string_view field = text.substr(pos, end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 2;
        if (field.empty()) continue;
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        head.headers[lower(trim(field.substr(0, colon)))] = trim(field.substr(colon + 1));
    }
    return head;
}

std::string render(const Reply& reply, bool keep_alive, bool with_body) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    out += fmt::format("Date: {:%a, %d %b %Y %H:%M:%S} GMT\r\n",
                       std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    out += "Server: vorn-dut\r\n";
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    if (with_body) out += reply.body;
    return out;
}

// Serves one connection until the client closes it, asks to, or sends something malformed.
void serve_connection(common::UniqueFd fd, std::string remote, std::shared_ptr<const HttpServer::Handler> handler) {
    timeval idle{kIdleSeconds, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::string buffer;
    for (;;) {
        size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHead) {
                write_all(fd.get(), render({400, "", ""}, false, true));
                return;
            }
            char chunk[8192];
            const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            buffer.append(chunk, static_cast<size_t>(n));
        }
        auto head = parse_head(std::string_view(buffer).substr(0, head_end + 2));
        buffer.erase(0, head_end + 4);
        if (!head) {
            write_all(fd.get(), render({400, "", ""}, false, true));
            return;
        }
        // The body is never read, but it must be consumed to reach the next request.
        bool keep_alive = head->version == "HTTP/1.1" ? lower(head->headers["connection"]) != "close"
                                                      : lower(head->headers["connection"]) == "keep-alive";
        if (head->headers.contains("transfer-encoding")) keep_alive = false;
        if (auto length = head->headers.find("content-length"); length != head->headers.end()) {
            size_t left = 0;
            try {
                left = std::stoull(length->second);
            } catch (...) {
                write_all(fd.get(), render({400, "", ""}, false, true));
                return;
            }
            const size_t have = std::min(left, buffer.size());
            buffer.erase(0, have);
            left -= have;
            while (left > 0) {
                char chunk[8192];
                const ssize_t n = ::recv(fd.get(), chunk, std::min(left, sizeof chunk), 0);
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
        if (!write_all(fd.get(), render(reply, keep_alive, head->method != "HEAD")) || !keep_alive) return;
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
