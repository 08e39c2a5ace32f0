/*
 * Tests two JSON writers. format_json_double turns a double into the shortest digits that read
 * back as the same value. to_json_text writes an nlohmann::json value compactly, with sorted keys
 * and repaired UTF-8. Golden tables fix the exact text for chosen inputs. A randomized test checks
 * properties over many bit patterns. Parse-back checks confirm that the text reads back through
 * both strtod and nlohmann's parser.
 */
#include "common/json_text.hpp"

#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

using common::format_json_double;
using common::to_json_text;
using nlohmann::json;

// The table pins where the layout switches. Magnitudes from 1e-5 up to just under 1e16 are written
// as plain decimals with a fractional part ("5.0", 1e15 as "1000000000000000.0"). Just outside
// that range, 9.99e-6 and 1e16 take an exponent with no '+' and no padding zero. NaN and both
// infinities become null. 0.1 + 0.2 and the widened 45.3f show that the digits are the shortest
// that reproduce the double, not a rounded decimal.
TEST(FormatJsonDouble, ShortestDigitsInTheFixedLayout) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {5.0, "5.0"},
        {-5.0, "-5.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {static_cast<double>(45.3f), "45.29999923706055"},
        {123456.789, "123456.789"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {-1e-5, "-0.00001"},
        {9.99e-6, "9.99e-6"},
        {3e-6, "3e-6"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {-1e16, "-1e16"},
        {1.5e300, "1.5e300"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {12345678901234567890.0, "1.2345678901234567e19"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    // Streaming the expected text names the failing row, since the loop has no other label.
    for (const auto& c : cases) EXPECT_EQ(format_json_double(c.in), c.out) << c.out;
}

// Raw 64-bit patterns reach subnormals, huge exponents and negative values that a hand-written
// table would miss. The fixed seed makes any failure repeatable.
TEST(FormatJsonDouble, ReadsBackAsTheSameDoubleAndNeverUsesPlusOrLeadingExponentZero) {
    std::mt19937_64 random(20261215);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = random();
        double value;
        // The bits are copied into the double rather than read through a cast pointer, which keeps
        // the reinterpretation defined behaviour.
        std::memcpy(&value, &bits, sizeof value);
        // Non-finite values print as null, which no number parser reads back, so they are covered
        // by the golden table instead.
        if (!std::isfinite(value)) continue;
        const auto text = format_json_double(value);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        ASSERT_EQ(json::parse(text).get<double>(), value) << text;
        ASSERT_EQ(text.find('+'), std::string::npos) << text;
        ASSERT_EQ(text.find("e0"), std::string::npos) << text;
        ASSERT_EQ(text.find("e-0"), std::string::npos) << text;
        const auto magnitude = std::fabs(value);
        // The same boundary as the golden table: 1e-5 is plain while 9.99e-6 is not, and 1e16 is
        // the first magnitude with an exponent.
        const bool plain = magnitude >= 1e-5 && magnitude < 1e16;
        EXPECT_EQ(text.find('e') == std::string::npos, plain) << text;
        if (plain) {
            // Plain output keeps a decimal point, as "5.0" does in the table.
            EXPECT_NE(text.find('.'), std::string::npos) << text;
        }
    }
}

// The expected text has no whitespace, and every object's keys are in raw byte order. That gives
// 'Z' (0x5A) before '_' (0x5F) before 'a' (0x61) before a key starting 0xC3. Nested objects are
// sorted too. 64-bit integers keep every digit at both extremes, floats go through
// format_json_double, and a binary value becomes an array of byte numbers.
TEST(JsonText, WritesCompactlyWithKeysInByteOrder) {
    json inner = json::object();
    inner["\xC3\xA9"] = 1;  // after every ASCII key
    inner["Z"] = 2;
    inner["a"] = 3;
    inner["_"] = 4;
    json value = {{"status", "success"}, {"data", {{"mac", "00:11"}, {"vorn_version", "0.1.0"}}}};
    struct Case {
        json in;
        const char* out;
    } cases[] = {
        {value, R"({"data":{"mac":"00:11","vorn_version":"0.1.0"},"status":"success"})"},
        {inner, "{\"Z\":2,\"_\":4,\"a\":3,\"\xC3\xA9\":1}"},
        {json::object(), "{}"},
        {json::array(), "[]"},
        {nullptr, "null"},
        {true, "true"},
        {false, "false"},
        {json::array({1, -2, 3.0, "x", nullptr, json::array({json::object({{"b", 1}, {"a", json::array()}})})}),
         R"([1,-2,3.0,"x",null,[{"a":[],"b":1}]])"},
        {json{{"gpu", json::array({12.5, 13.0})}, {"t", std::nan("")}, {"u", -std::numeric_limits<double>::infinity()}},
         R"({"gpu":[12.5,13.0],"t":null,"u":null})"},
        {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
        {0, "0"},
        {-1, "-1"},
        {json{{"time", 3e-6}, {"big", 1e16}, {"mid", 1e15}}, R"({"big":1e16,"mid":1000000000000000.0,"time":3e-6})"},
        {json::binary({1, 255}), "[1,255]"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.in), c.out) << c.out;
}

TEST(JsonText, EscapesStringsAndReplacesInvalidUtf8) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"bad\xFF"
         "byte",
         "\"bad\xEF\xBF\xBD"
         "byte\""},
        {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        // The input is quoted for the failure message so that raw control or invalid bytes stay
        // readable.
        EXPECT_EQ(to_json_text(c.in), c.out) << common::debug_quote(c.in);
        // Whatever went in, what comes out is JSON that reads back.
        EXPECT_EQ(json::parse(c.out).get<std::string>(), common::utf8_lossy(c.in));
    }
}

// Keys are sorted by the bytes actually written, after repair, so a reader sees them in order even
// though the stored order differed.
TEST(JsonText, InvalidKeysAreRepairedAndSortedAsWritten) {
    json value = json::object();
    value["\xC0"] = 1;  // stored before U+00E9 (C3 A9); written as U+FFFD (EF BF BD), after it
    value["\xC3\xA9"] = 2;
    value["z"] = 3;
    EXPECT_EQ(to_json_text(value), "{\"z\":3,\"\xC3\xA9\":2,\"\xEF\xBF\xBD\":1}");
}

// Compact, sorted input is a fixed point of parse-then-write: -7 stays an integer and 1e-300 keeps
// its exponent form.
TEST(JsonText, RoundTripsThroughTheParser) {
    const auto text = R"({"a":[1,2.5,{"k":"v\n"}],"b":{"c":null,"d":false},"e":-7,"f":1e-300})";
    EXPECT_EQ(to_json_text(json::parse(text)), text);
}
