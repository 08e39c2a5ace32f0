#pragma once
// Text helpers: every text that reaches a log line or a JSON string is valid UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Decodes bytes as UTF-8, each maximal invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The text of a fixed-size kernel name field: decoded lossily, NULs stripped from both ends.
std::string fixed_field_text(std::span<const uint8_t> field);

// Double-quoted with escapes, as a structured debug form writes text.
std::string debug_quote(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Removes Unicode white space from both ends of valid UTF-8 text; NUL is not white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// Lower-case hexadecimal digits, two per byte, and back (a trailing odd digit is ignored).
std::string to_hex(std::span<const uint8_t> bytes);
inline std::string to_hex(std::string_view bytes) {
    return to_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
std::vector<uint8_t> from_hex(std::string_view hex);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace common
