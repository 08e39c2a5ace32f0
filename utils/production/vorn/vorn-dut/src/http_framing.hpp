#pragma once
// HTTP/1.1 request-head parsing and reply-head rendering, apart from the sockets so that every
// framing rule can be checked on bytes alone.

#include "request.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::http {

inline constexpr size_t kMaxHead = 64 * 1024;
// Longer than any method a client sends: a request line that has no space by then is not HTTP.
inline constexpr size_t kMaxMethod = 64;

struct RequestHead {
    std::string method, target, version;
    std::map<std::string, std::string> headers;  // names in lower case
    bool keep_alive = false;
    uint64_t content_length = 0;   // body bytes to consume before the next request
    bool expect_continue = false;  // the client waits for "100 Continue" before its body
};

// Where the request head ends in what has arrived so far. The limit counts every byte of the
// head, its blank line and the empty lines before its request line included. Malformed: what
// has arrived cannot begin a request head (a bare CR or LF, a method that is no token, a bad
// request line), so there is no need to wait for the rest.
struct HeadScan {
    enum Kind { Incomplete, Complete, TooLarge, Malformed } kind;
    size_t length = 0;  // Complete: bytes of the head through its blank line
    size_t start = 0;   // Complete: bytes of the empty lines before the request line
};
HeadScan scan_head(std::string_view received);

// Parses a request line and its field lines, each ended by CRLF, without the blank line that
// ends the head; empty lines before the request line are skipped. None: the head is malformed
// and gets a 400 and a close.
std::optional<RequestHead> parse_request_head(std::string_view text);

std::string_view reason(int status);

// An IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point time);

// The status line and header fields of a reply, through the blank line; the body follows as it is.
std::string render_head(const Reply& reply, bool keep_alive, std::chrono::system_clock::time_point now);

}  // namespace vorn::http
