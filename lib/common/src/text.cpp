/*
 * UTF-8 helpers: encoding code points, replacing invalid byte sequences with U+FFFD, trimming
 * Unicode white space, and hex and quoted renderings of bytes. utf8_lossy is the base:
 * is_valid_utf8 and fixed_field_text build on it. The decoder behind trim_unicode_whitespace
 * assumes its input is already valid.
 */
#include "common/text.hpp"

#include <fmt/format.h>

namespace common {

// The caller passes a Unicode scalar value; only its size picks the length. U+00E9 gives 0xC0|3 =
// C3, then 0x80|0x29 = A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Allowed range of the second byte for a lead byte, and the sequence length (0: invalid lead).
struct Lead {
    int length;
    uint8_t low;
    uint8_t high;
};

Lead lead_of(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}
}  // namespace

// Each lone invalid byte becomes one U+FFFD. For "a", E2 82, "b": E2 wants three bytes, 82 fits,
// "b" does not. The prefix E2 82 becomes one U+FFFD and "b" is then read as a new start, giving
// "a", U+FFFD, "b".
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        const Lead lead = lead_of(b);
        if (lead.length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        // j moves with k, so on failure it points at the first byte outside the valid prefix,
        // where scanning resumes.
        for (int k = 1; k < lead.length; ++k, ++j) {
            const uint8_t low = k == 1 ? lead.low : 0x80;
            const uint8_t high = k == 1 ? lead.high : 0xBF;
            if (j >= n || static_cast<uint8_t>(bytes[j]) < low || static_cast<uint8_t>(bytes[j]) > high) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, lead.length));
        } else {
            out += kReplacement;  // the maximal valid prefix counts as one error
        }
        i = j;
    }
    return out;
}

// The lossy output is always valid UTF-8, so it can equal the input only when the input was valid.
bool is_valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

namespace {
// The code points of the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` and its length; the text is valid UTF-8.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
    // Masking with 0x7F >> n keeps the lead's payload bits: for C3 A9, 0xC3 & 0x1F = 3, then (3 <<
    // 6) | 0x29 = 0xE9.
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) return {b, 1};
    const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t cp = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    return {cp, n};
}

size_t start_of_last(std::string_view s) {
    // s must not be empty; steps back over continuation bytes to the lead of the last character.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}
}  // namespace

// Removes one code point at a time from each end. The result is a view into text, which must
// outlive it and be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text) {
    while (!text.empty()) {
        auto [cp, n] = decode_at(text, 0);
        if (!is_white_space(cp)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        const size_t last = start_of_last(text);
        if (!is_white_space(decode_at(text, last).first)) break;
        text.remove_suffix(text.size() - last);
    }
    return text;
}

// Bytes 00 "ab" 00 00 give "ab": NULs are cut only at the ends, and an empty or all-NUL field
// gives an empty string.
std::string fixed_field_text(std::span<const uint8_t> field) {
    std::string text = utf8_lossy(field);
    const auto first = text.find_first_not_of('\0');
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of('\0');
    return text.substr(first, last - first + 1);
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Takes two digits at a time, so a lone last digit is skipped. std::stoul throws
// std::invalid_argument on a pair that does not start with a hex digit.
std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace common
