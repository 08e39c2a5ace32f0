#include "http_framing.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cctype>

namespace vorn::http {

namespace {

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

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view text) {
    RequestHead head;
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
    const std::string connection = head.headers.contains("connection") ? lower(head.headers["connection"]) : "";
    head.keep_alive = head.version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
    // A chunked body is never parsed: the connection ends after the reply.
    if (head.headers.contains("transfer-encoding")) head.keep_alive = false;
    if (auto length = head.headers.find("content-length"); length != head.headers.end()) {
        try {
            head.content_length = std::stoull(length->second);
        } catch (...) {
            return std::nullopt;
        }
    }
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
    return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", std::chrono::floor<std::chrono::seconds>(time));
}

std::string render_head(const Reply& reply, bool keep_alive, std::chrono::system_clock::time_point now) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    out += "Date: " + http_date(now) + "\r\n";
    out += "Server: vorn-dut\r\n";
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

}  // namespace vorn::http
