/*
 * Pins down the text helpers by example: lossy UTF-8 repair, NUL trimming of fixed-size fields,
 * quoting for debug output, white-space trimming and hex conversion. When a table case fails, its
 * input is shown through debug_quote.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

using common::debug_quote;
using common::utf8_lossy;

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one error
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead: each byte alone
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // Each maximal bad run becomes one three-byte replacement, so a truncated sequence gives one
    // and an overlong lead or surrogate gives one per byte. Embedded NULs survive because the
    // lengths are given explicitly.
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << debug_quote(c.in);
}

TEST(FixedFieldText, StripsNulsFromBothEndsOnly) {
    const uint8_t field[8] = {0, 'Y', 0, 'U', 0, 0, 0, 0};
    // Only leading and trailing NULs go: the one between Y and U stays, and an all-NUL field
    // becomes empty.
    EXPECT_EQ(common::fixed_field_text(field), std::string("Y\0U", 3));
    const uint8_t empty[4] = {};
    EXPECT_EQ(common::fixed_field_text(empty), "");
}

TEST(DebugQuote, EscapesLikeAStructuredDebugForm) {
    EXPECT_EQ(debug_quote("ab"), "\"ab\"");
    EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(debug_quote("l1\nl2\r\t"), "\"l1\\nl2\\r\\t\"");
    EXPECT_EQ(debug_quote(std::string("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
    EXPECT_EQ(debug_quote("\xC2\xA0\xC3\xA9"), "\"\xC2\xA0\xC3\xA9\"");
}

TEST(TrimUnicodeWhitespace, BothEndsOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  4\n", "4"},
        {"\t8.0 GT/s PCIe \r\n", "8.0 GT/s PCIe"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},                        // no-break and ideographic space
        {std::string("\0a\0\n", 4), std::string("\0a\0", 3)},  // NUL is not white space
        {" \n ", ""},
        {"a b", "a b"},
        {"\xC3\xA9 ", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::trim_unicode_whitespace(c.in), c.out) << debug_quote(c.in);
    EXPECT_TRUE(common::is_valid_utf8("\xC3\xA9"));
    EXPECT_FALSE(common::is_valid_utf8("\xC3"));
}

TEST(Hex, RoundTripAndOddTail) {
    const std::vector<uint8_t> bytes = {0x00, 0x0a, 0x5a, 0xff};
    EXPECT_EQ(common::to_hex(bytes), "000a5aff");
    EXPECT_EQ(common::to_hex(std::string_view("\x00\x0a\x5a\xff", 4)), "000a5aff") << "bytes held as text";
    EXPECT_EQ(common::from_hex("000a5aff"), bytes);
    EXPECT_EQ(common::from_hex("000A5AFF"), bytes);
    // An odd final digit is dropped, so three digits give one byte.
    EXPECT_EQ(common::from_hex("abc"), std::vector<uint8_t>{0xab});
    EXPECT_TRUE(common::from_hex("").empty());
}
