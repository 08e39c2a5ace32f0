/*
 * Takes a request target apart. The path is the part before the first '?', percent-decoded with
 * '+' kept as it is. The query is returned raw. The "time" parameter is decoded with '+' as a
 * space. The file also cuts client text short for logs and parses unsigned 64-bit decimals with
 * fixed error messages.
 */
#include "request.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

namespace vorn {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both hex digits must lie inside the text: "%41" becomes "A", but in "a%4" the check 3 <
        // 3 fails and the '%' is kept.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += plus_is_space && c == '+' ? ' ' : c;
    }
    // Escapes such as "%FF" can produce bytes that are not UTF-8, so the result is made valid
    // here.
    return common::utf8_lossy(out);
}

}  // namespace

std::string request_path(const std::string& target) {
    return percent_decode(std::string_view(target).substr(0, target.find('?')), false);
}

std::string request_query(const std::string& target) {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> time_parameter(const std::string& query) {
    size_t start = 0;
    // The `<=` also checks the empty pair after a trailing '&', or an empty query. For
    // "a=1&time=5", the pair "a=1" is skipped and "time=5" gives "5".
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view pair = std::string_view(query).substr(start, end - start);
        // A bare "time" gives an empty string, unlike an absent one. The first matching pair wins.
        if (pair == "time") return std::string();
        if (pair.starts_with("time=")) {
            std::string_view value = pair.substr(5);
            // The value is cut at a further '=', so "time=1=2" gives "1".
            value = value.substr(0, value.find('='));
            return percent_decode(value, true);
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string log_excerpt(std::string_view text) {
    if (text.size() <= kLoggedClientBytes) return std::string(text);
    size_t cut = kLoggedClientBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

std::expected<uint64_t, std::string> parse_u64(const std::string& text) {
    std::string_view digits = text;
    if (digits.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    // One leading '+' is accepted; "+" alone and "-1" both report an invalid digit.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    uint64_t value = 0;
    // The first problem met, left to right, is the one reported.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        // Multiplying then adding with overflow checks: for 2^64 ("18446744073709551616"), the
        // last addition overflows and "too large" is reported.
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, uint64_t(c - '0'), &value))
            return std::unexpected(std::string("number too large to fit in target type"));
    }
    return value;
}

}  // namespace vorn
