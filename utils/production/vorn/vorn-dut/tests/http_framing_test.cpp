// Request-head framing and reply heads, on bytes alone.

#include "http_framing.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace std::chrono_literals;
using vorn::http::parse_request_head;

namespace {

struct Framed {
    std::string method, target;
    bool keep_alive;
    uint64_t content_length;
};

// A head as the server hands it over: every line ended by CRLF, the blank line left off.
std::string head(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto line : lines) (out += line) += "\r\n";
    return out;
}

}  // namespace

TEST(HttpFraming, RequestHeadTable) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Framed> framed;  // none: 400 and a close
    } cases[] = {
        {"plain 1.1", head({"GET /info HTTP/1.1", "Host: x"}), Framed{"GET", "/info", true, 0}},
        {"any method, raw target", head({"FOO /re%61dy?a=1?b HTTP/1.1"}), Framed{"FOO", "/re%61dy?a=1?b", true, 0}},
        {"1.1 asking to close", head({"GET / HTTP/1.1", "Connection: Close"}), Framed{"GET", "/", false, 0}},
        {"1.0 closes by default", head({"GET / HTTP/1.0"}), Framed{"GET", "/", false, 0}},
        {"1.0 keep-alive", head({"GET / HTTP/1.0", "connection: keep-alive"}), Framed{"GET", "/", true, 0}},
        {"chunked body closes", head({"POST / HTTP/1.1", "Transfer-Encoding: chunked"}), Framed{"POST", "/", false, 0}},
        {"body length", head({"POST / HTTP/1.1", "Content-Length: 12"}), Framed{"POST", "/", true, 12}},
        {"spaces around the value", head({"POST / HTTP/1.1", "Content-Length: \t 7 "}), Framed{"POST", "/", true, 7}},
        {"no colon", head({"GET / HTTP/1.1", "Host x"}), std::nullopt},
        {"no version", head({"GET /"}), std::nullopt},
        {"not HTTP", head({"GET / FTP/1.1"}), std::nullopt},
        {"empty method", head({" / HTTP/1.1"}), std::nullopt},
        {"length not a number", head({"POST / HTTP/1.1", "Content-Length: abc"}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_request_head(c.text);
        ASSERT_EQ(parsed.has_value(), c.framed.has_value()) << c.name;
        if (!parsed) continue;
        EXPECT_EQ(parsed->method, c.framed->method) << c.name;
        EXPECT_EQ(parsed->target, c.framed->target) << c.name;
        EXPECT_EQ(parsed->keep_alive, c.framed->keep_alive) << c.name;
        EXPECT_EQ(parsed->content_length, c.framed->content_length) << c.name;
    }
}

TEST(HttpFraming, ReplyHead) {
    const std::chrono::sys_seconds when{784111777s};
    EXPECT_EQ(vorn::http::render_head({200, "application/json; charset=utf-8", "{}"}, true, when),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
              "Date: " + vorn::http::http_date(when) + "\r\nServer: vorn-dut\r\n\r\n");
    EXPECT_EQ(vorn::http::render_head({404, "", ""}, false, when),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nDate: " + vorn::http::http_date(when) +
                  "\r\nServer: vorn-dut\r\nConnection: close\r\n\r\n");
}
