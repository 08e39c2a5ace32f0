#include "http_framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace vorn::http {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token_char(char c) {
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return std::isalnum(static_cast<unsigned char>(c)) || marks.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_token_char); }

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Bytes of the empty lines (CRLF) in front of the request line; a client may send one after a
// body.
size_t empty_lines(std::string_view s) {
    size_t n = 0;
    while (s.substr(n, 2) == "\r\n") n += 2;
    return n;
}

struct RequestLine {
    std::string_view method, target, version;
};

std::optional<RequestLine> parse_request_line(std::string_view line) {
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    const RequestLine parts{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), line.substr(sp2 + 1)};
    if (!is_token(parts.method) || parts.method.size() > kMaxMethod || parts.target.empty() ||
        std::ranges::any_of(parts.target, [](char c) { return c == ' ' || is_control(c); }))
        return std::nullopt;
    if (parts.version.size() != 8 || !parts.version.starts_with("HTTP/1.") || parts.version[7] < '0' ||
        parts.version[7] > '9')
        return std::nullopt;
    return parts;
}

// Whether the start of a head (after its empty lines) can still become a head that parses: every
// CR is followed by LF, every LF follows a CR, and the request line, whole or so far, is one.
bool can_be_head(std::string_view head) {
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
        if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return false;
    }
    const auto line_end = head.find("\r\n");
    if (line_end != std::string_view::npos) return parse_request_line(head.substr(0, line_end)).has_value();
    auto line = head;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto method = line.substr(0, line.find(' '));
    if (!std::ranges::all_of(method, is_token_char) || method.size() > kMaxMethod) return false;
    return method.size() < line.size() ? !method.empty() : true;
}

// Digits alone, at most 2^64-1: a sign, a base prefix, spaces or a list are refused.
std::optional<uint64_t> parse_length(std::string_view text) {
    if (text.starts_with('+')) return std::nullopt;
    auto value = parse_u64(std::string(text));
    return value ? std::optional(*value) : std::nullopt;
}

}  // namespace

HeadScan scan_head(std::string_view received) {
    const auto window = received.substr(0, kMaxHead);
    const size_t start = empty_lines(window);
    const auto end = window.find("\r\n\r\n", start);
    // Through the line end of the last field line, when the head is whole.
    const auto head = window.substr(start, end == std::string_view::npos ? std::string_view::npos : end + 2 - start);
    if (!can_be_head(head)) return {HeadScan::Malformed};
    if (end != std::string_view::npos) return {HeadScan::Complete, end + 4, start};
    return {received.size() >= kMaxHead ? HeadScan::TooLarge : HeadScan::Incomplete};
}

std::optional<RequestHead> parse_request_head(std::string_view text) {
    RequestHead head;
    std::optional<uint64_t> length;
    bool first = true;
    for (size_t pos = empty_lines(text); pos < text.size();) {
        auto end = text.find("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 2;
        // A CR or LF that does not end a line is where two parsers may disagree on framing.
        if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
        if (std::exchange(first, false)) {
            const auto parts = parse_request_line(line);
            if (!parts) return std::nullopt;
            head.method = parts->method;
            head.target = parts->target;
            head.version = parts->version;
            continue;
        }
        // No whitespace before the colon, no folded lines, no NUL or other control bytes but tab.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
        const auto value = trim(line.substr(colon + 1));
        if (std::ranges::any_of(value, [](char c) { return c != '\t' && is_control(c); })) return std::nullopt;
        const std::string name = lower(line.substr(0, colon));
        // Two Host lines name two different targets to two different readers.
        if (name == "host" && head.headers.contains(name)) return std::nullopt;
        if (name == "content-length") {
            const auto parsed = parse_length(value);
            if (!parsed || (length && *length != *parsed)) return std::nullopt;
            length = parsed;
        }
        head.headers[name] = value;
    }
    if (first) return std::nullopt;
    const std::string connection = head.headers.contains("connection") ? lower(head.headers["connection"]) : "";
    head.keep_alive = head.version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
    // A chunked body is never parsed: the connection ends after the reply.
    if (head.headers.contains("transfer-encoding")) head.keep_alive = false;
    head.content_length = length.value_or(0);
    head.expect_continue = head.version != "HTTP/1.0" && head.headers.contains("expect") &&
                           lower(head.headers["expect"]) == "100-continue";
    return head;
}

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Unknown";
    }
}

std::string http_date(std::chrono::system_clock::time_point time) {
    // The calendar of the system clock is UTC; the names are English whatever the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{seconds - day};
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[std::chrono::weekday(day).c_encoding()],
                       static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                       clock.seconds().count());
}

std::string render_head(const Reply& reply, bool keep_alive, std::chrono::system_clock::time_point now) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    out += fmt::format("Content-Length: {}\r\n", reply.body.size() + (reply.rest ? reply.rest->size() : 0));
    out += "Date: " + http_date(now) + "\r\n";
    out += "Server: vorn-dut\r\n";
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

}  // namespace vorn::http
