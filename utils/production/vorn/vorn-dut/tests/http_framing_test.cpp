// Request-head framing and reply heads, on bytes alone.

#include "http_framing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

using namespace std::chrono_literals;
using vorn::http::parse_request_head;

namespace {

// Expected outcome of one request head; the loop compares it field by field with the parsed
// result.
struct Framed {
    std::string method, target;
    // Per the table: true by default on 1.1 and false by default on 1.0. A "Connection" value of
    // close or keep-alive overrides that, matched in any case. A chunked Transfer-Encoding also
    // makes it false.
    bool keep_alive;
    // Zero when no Content-Length is given. The table accepts values up to 18446744073709551615,
    // the largest uint64_t.
    uint64_t content_length;
    // Defaults to false so most cases list only four fields. Only a 1.1 request with an Expect of
    // 100-continue, in any case, sets it.
    bool expect_continue = false;
};

// A head as the server hands it over: every line ended by CRLF, the blank line left off.
std::string head(std::initializer_list<std::string_view> lines) {
    // Builds the head line by line; there is no separator handling, since every line gets the same
    // ending.
    std::string out;
    // The parenthesised append returns `out`, so the CRLF lands after the line. For example, {"GET
    // / HTTP/1.1", "Host: x"} gives "GET / HTTP/1.1\r\nHost: x\r\n", and {""} gives just "\r\n".
    for (auto line : lines) (out += line) += "\r\n";
    return out;
}

}  // namespace

// Each row pairs a head with either the framing it must yield or nullopt for rejection. Rows run
// in order, and every row runs even after a failure, because the checks are non-fatal EXPECTs.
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
        {"expecting 100-continue", head({"POST / HTTP/1.1", "Expect: 100-Continue", "Content-Length: 3"}),
         Framed{"POST", "/", true, 3, true}},
        {"1.0 has no interim replies", head({"POST / HTTP/1.0", "Expect: 100-continue", "Content-Length: 3"}),
         Framed{"POST", "/", false, 3, false}},
        {"no colon", head({"GET / HTTP/1.1", "Host x"}), std::nullopt},
        {"no version", head({"GET /"}), std::nullopt},
        {"not HTTP", head({"GET / FTP/1.1"}), std::nullopt},
        {"empty method", head({" / HTTP/1.1"}), std::nullopt},
        {"length not a number", head({"POST / HTTP/1.1", "Content-Length: abc"}), std::nullopt},
        // Content-Length is decimal digits alone: a reader that took more would frame the
        // next request differently from a proxy in front of us.
        {"negative length", head({"POST / HTTP/1.1", "Content-Length: -1"}), std::nullopt},
        {"signed length", head({"POST / HTTP/1.1", "Content-Length: +5"}), std::nullopt},
        {"hexadecimal length", head({"POST / HTTP/1.1", "Content-Length: 0x5"}), std::nullopt},
        {"trailing junk", head({"POST / HTTP/1.1", "Content-Length: 5abc"}), std::nullopt},
        {"inner space", head({"POST / HTTP/1.1", "Content-Length: 5 5"}), std::nullopt},
        {"list of lengths", head({"POST / HTTP/1.1", "Content-Length: 5, 5"}), std::nullopt},
        {"empty length", head({"POST / HTTP/1.1", "Content-Length:"}), std::nullopt},
        {"length past 64 bits", head({"POST / HTTP/1.1", "Content-Length: 18446744073709551616"}), std::nullopt},
        {"largest length", head({"POST / HTTP/1.1", "Content-Length: 18446744073709551615"}),
         Framed{"POST", "/", true, 18446744073709551615ull}},
        {"duplicate lengths that agree", head({"POST / HTTP/1.1", "Content-Length: 5", "content-length: 5"}),
         Framed{"POST", "/", true, 5}},
        {"duplicate lengths that differ", head({"POST / HTTP/1.1", "Content-Length: 5", "Content-Length: 6"}),
         std::nullopt},
        {"space before the colon", head({"POST / HTTP/1.1", "Content-Length : 5"}), std::nullopt},
        {"folded line", head({"GET / HTTP/1.1", "X-A: 1", " continued"}), std::nullopt},
        {"bare LF in a value", head({"GET / HTTP/1.1", "X-A: 1\nContent-Length: 5"}), std::nullopt},
        {"bare LF ending a line", head({"GET / HTTP/1.1\nHost: x"}), std::nullopt},
        {"bare CR in a value", head({"GET / HTTP/1.1", "X-A: 1\r2"}), std::nullopt},
        {"NUL in a value",
         head({"GET / HTTP/1.1", std::string_view("X-A: 1\0"
                                                  "2",
                                                  8)}),
         std::nullopt},
        {"tab inside a value", head({"GET / HTTP/1.1", "X-A: 1\t2"}), Framed{"GET", "/", true, 0}},
        {"NUL in the target", head({std::string_view("GET /a\0b HTTP/1.1", 18)}), std::nullopt},
        {"space in the target", head({"GET /a b HTTP/1.1"}), std::nullopt},
        {"tab in the target", head({"GET /a\tb HTTP/1.1"}), std::nullopt},
        {"UTF-8 in the target", head({"GET /\xC3\xA9 HTTP/1.1"}), Framed{"GET", "/\xC3\xA9", true, 0}},
        {"two spaces after the method", head({"GET  / HTTP/1.1"}), std::nullopt},
        {"method not a token", head({"G(T / HTTP/1.1"}), std::nullopt},
        {"unknown minor version", head({"GET / HTTP/1.x"}), std::nullopt},
        // A client may send an empty line after a body, before its next request line.
        {"empty line before the request line", head({"", "GET /info HTTP/1.1", "Host: x"}),
         Framed{"GET", "/info", true, 0}},
        {"empty lines before the request line", head({"", "", "GET /info HTTP/1.1"}), Framed{"GET", "/info", true, 0}},
        {"empty line alone", head({""}), std::nullopt},
        {"bare LF before the request line", "\nGET /info HTTP/1.1\r\n", std::nullopt},
        // Scripts that speak raw HTTP/1.1 leave Host out.
        {"no Host", head({"GET /info HTTP/1.1"}), Framed{"GET", "/info", true, 0}},
        {"two Host lines", head({"GET /info HTTP/1.1", "Host: a", "Host: a"}), std::nullopt},
        {"two Host lines in other cases", head({"GET /info HTTP/1.1", "host: a", "HOST: b"}), std::nullopt},
        {"longest method", head({std::string(64, 'M') + " / HTTP/1.1"}), Framed{std::string(64, 'M'), "/", true, 0}},
        {"method past the limit", head({std::string(65, 'M') + " / HTTP/1.1"}), std::nullopt},
    };
    // The case name is streamed into every check so a failure points at its row.
    for (const auto& c : cases) {
        const auto parsed = parse_request_head(c.text);
        // Presence is compared first; a head accepted when it should be refused, or the reverse,
        // fails here.
        EXPECT_EQ(parsed.has_value(), c.framed.has_value()) << c.name;
        // Fields are read only when both sides hold a value, so an empty optional is never
        // dereferenced.
        if (!parsed || !c.framed) continue;
        EXPECT_EQ(parsed->method, c.framed->method) << c.name;
        EXPECT_EQ(parsed->target, c.framed->target) << c.name;
        EXPECT_EQ(parsed->keep_alive, c.framed->keep_alive) << c.name;
        EXPECT_EQ(parsed->content_length, c.framed->content_length) << c.name;
        EXPECT_EQ(parsed->expect_continue, c.framed->expect_continue) << c.name;
    }
}

// scan_head classifies the bytes received so far as Complete, Incomplete, TooLarge or Malformed.
// For Complete, length covers everything through the blank line, including any empty lines before
// the request line, and start is where the request line begins.
TEST(HttpFraming, HeadEndsWithinTheLimit) {
    using vorn::http::HeadScan;
    using vorn::http::kMaxHead;
    using vorn::http::kMaxMethod;
    // 18 bytes: a 16-byte request line with CRLF, then the 2-byte blank line.
    const std::string full = "GET / HTTP/1.1\r\n\r\n";
    // 23 bytes, so a padded head must be at least 27 bytes long.
    const std::string field = "GET / HTTP/1.1\r\nX-Pad: ";
    // Returns exactly `size` bytes: 23, plus size − 27 bytes of padding, plus the 4-byte
    // "\r\n\r\n" ending. This lets a case sit exactly on the limit or one byte past it.
    const auto padded = [&](size_t size) { return field + std::string(size - field.size() - 4, 'a') + "\r\n\r\n"; };
    // Exactly `size` bytes with no line end at all, so the head can never complete.
    const auto unended = [&](size_t size) { return field + std::string(size - field.size(), 'a'); };
    // Appends CRLF pairs until at least `size` bytes exist; full.size() more then lies beyond, so
    // the whole input exceeds the limit.
    const auto empty_lines = [](size_t size) {
        std::string out;
        while (out.size() < size) out += "\r\n";
        return out;
    };
    struct Case {
        const char* name;
        std::string received;
        HeadScan::Kind kind;
        size_t length;
        // Left at 0 by every row except the one with leading empty lines, where 4 bytes are
        // skipped and length is 18 + 4 = 22.
        size_t start = 0;
    } cases[] = {
        {"whole head", full, HeadScan::Complete, full.size()},
        {"next request already there", full + "GET /", HeadScan::Complete, full.size()},
        {"blank line not yet in", "GET / HTTP/1.1\r\n\r", HeadScan::Incomplete, 0},
        {"exactly the limit", padded(kMaxHead) + "GET", HeadScan::Complete, kMaxHead},
        {"one byte over", padded(kMaxHead + 1), HeadScan::TooLarge, 0},
        {"limit reached without an end", unended(kMaxHead), HeadScan::TooLarge, 0},
        {"one byte short of the limit", unended(kMaxHead - 1), HeadScan::Incomplete, 0},
        {"empty lines first", "\r\n\r\n" + full, HeadScan::Complete, full.size() + 4, 4},
        {"only empty lines so far", "\r\n\r\n\r", HeadScan::Incomplete, 0},
        {"empty lines count against the limit", empty_lines(kMaxHead) + full, HeadScan::TooLarge, 0},
        // Bytes that cannot begin a head are refused at once, not at the idle close.
        {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n", HeadScan::Malformed, 0},
        {"bare LF after the request line", "GET / HTTP/1.1\r\nHost: x\n", HeadScan::Malformed, 0},
        {"bare CR", "GET / HTTP/1.1\r\nHost: x\ry", HeadScan::Malformed, 0},
        {"CR still waiting for its LF", "GET / HTTP/1.1\r\nHost: x\r", HeadScan::Incomplete, 0},
        {"TLS ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), HeadScan::Malformed, 0},
        {"random bytes", std::string("\x8a\x01\xf3Q\x00\x7f", 6), HeadScan::Malformed, 0},
        {"method not a token so far", "GE(", HeadScan::Malformed, 0},
        {"method so far", "GE", HeadScan::Incomplete, 0},
        {"longest method without its space", std::string(kMaxMethod, 'A'), HeadScan::Incomplete, 0},
        {"no space past the longest method", std::string(kMaxMethod + 1, 'A'), HeadScan::Malformed, 0},
        {"request line without a method", " / HTTP/1.1", HeadScan::Malformed, 0},
        {"request line ended, not HTTP", "GET / FTP/1.1\r\n", HeadScan::Malformed, 0},
        {"request line ended without a version", "GET /\r\n", HeadScan::Malformed, 0},
        {"request line not ended", "GET / FTP/1.1", HeadScan::Incomplete, 0},
    };
    // Every row checks all three fields, so Incomplete, TooLarge and Malformed results must also
    // report length and start as 0.
    for (const auto& c : cases) {
        const auto scan = vorn::http::scan_head(c.received);
        EXPECT_EQ(scan.kind, c.kind) << c.name;
        EXPECT_EQ(scan.length, c.length) << c.name;
        EXPECT_EQ(scan.start, c.start) << c.name;
    }
}

// Sets a local zone far from UTC so that a render through local time would show a different hour.
TEST(HttpFraming, DateIsUtcWhateverTheZone) {
    // The value is copied into a string because the getenv pointer may not survive the setenv that
    // follows.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // "EST5" is five hours behind UTC; a local render would read 03:49:37 instead of 08:49:37.
    setenv("TZ", "EST5", 1);
    // tzset makes the C library re-read TZ; without it the change might not take effect.
    tzset();
    // The 999 ms fraction must be dropped rather than rounded, so the seconds stay at :37.
    const auto date = vorn::http::http_date(std::chrono::sys_seconds{784111777s} + 999ms);
    // The last second of a leap day checks February 29 and the day name.
    const auto later = vorn::http::http_date(std::chrono::sys_seconds{1709251199s});
    // Restores the earlier value, or removes TZ if there was none, so later tests see the zone
    // they started with.
    old ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    tzset();
    EXPECT_EQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(later, "Thu, 29 Feb 2024 23:59:59 GMT");
}

// render_head takes the reply, a keep-alive flag and a time. It writes the status line, the
// content type if one is set, the body length, the date and the server name, in that order. It
// adds "Connection: close" only when keep-alive is false.
TEST(HttpFraming, ReplyHead) {
    const std::chrono::sys_seconds when{784111777s};
    // The two-byte body "{}" yields Content-Length: 2, and the body itself is not part of the
    // head.
    EXPECT_EQ(vorn::http::render_head({200, "application/json; charset=utf-8", "{}"}, true, when),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
              "Date: " +
                  vorn::http::http_date(when) + "\r\nServer: vorn-dut\r\n\r\n");
    // An empty content type leaves out the Content-Type line entirely. Passing false adds the
    // close line, and 404 carries the reason "Not Found".
    EXPECT_EQ(vorn::http::render_head({404, "", ""}, false, when),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nDate: " + vorn::http::http_date(when) +
                  "\r\nServer: vorn-dut\r\nConnection: close\r\n\r\n");
}
