// The request head as a client sends it: where it ends, then its lines. A head that parses is
// written out again and must parse to the same record.
#include "fuzz-check.hpp"
#include "http_framing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string render(const vorn::http::RequestHead& head) {
    std::string out = head.method + ' ' + head.target + ' ' + head.version + "\r\n";
    for (const auto& [name, value] : head.headers) out += name + ": " + value + "\r\n";
    return out;
}

bool has_control(std::string_view s) {
    return std::ranges::any_of(s,
                               [](char c) { return c != '\t' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f); });
}

void check(std::string_view text) {
    const auto head = vorn::http::parse_request_head(text);
    if (!head) return;
    // What the routes may rely on.
    FUZZ_CHECK(!head->method.empty() && !head->target.empty() && head->version.starts_with("HTTP/1."));
    FUZZ_CHECK(!has_control(head->target) && head->target.find(' ') == std::string::npos);
    for (const auto& [name, value] : head->headers) {
        FUZZ_CHECK(!name.empty() && std::ranges::none_of(name, [](char c) { return c >= 'A' && c <= 'Z'; }));
        FUZZ_CHECK(!has_control(value));
        FUZZ_CHECK(value.empty() ||
                   (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t'));
    }
    const auto length = head->headers.find("content-length");
    FUZZ_CHECK(head->content_length == (length == head->headers.end() ? 0 : std::stoull(length->second)));
    const auto again = vorn::http::parse_request_head(render(*head));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->method == head->method && again->target == head->target && again->version == head->version);
    FUZZ_CHECK(again->headers == head->headers);
    FUZZ_CHECK(again->keep_alive == head->keep_alive && again->content_length == head->content_length &&
               again->expect_continue == head->expect_continue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    // As the server hands it over: through the last field line, without the blank line.
    const auto scan = vorn::http::scan_head(received);
    if (scan.kind == vorn::http::HeadScan::Complete) {
        FUZZ_CHECK(scan.length >= 4 && scan.length <= vorn::http::kMaxHead && scan.length <= size);
        FUZZ_CHECK(scan.start % 2 == 0 && scan.start + 4 <= scan.length);
        check(received.substr(scan.start, scan.length - 2 - scan.start));
    }
    // Refused early: no bytes that could still follow would make it a head.
    if (scan.kind == vorn::http::HeadScan::Malformed) FUZZ_CHECK(!vorn::http::parse_request_head(received));
    check(received);
    return 0;
}
