/*
 * Table-driven checks of the request helpers: path and query splitting, log excerpts, the time
 * query parameter and unsigned integer parsing. Each test feeds a table of inputs to one helper
 * and compares the result, tagging each failure with the input that caused it. The expected values
 * record edge cases such as malformed percent escapes, repeated keys, leading '+' signs and
 * overflow. The service tests rely on these same behaviours.
 */
#include "request.hpp"

#include <gtest/gtest.h>

using vorn::parse_u64;
using vorn::request_path;
using vorn::time_parameter;

// Only the part before the first '?' is decoded. Broken escapes ("%2", "%zz") stay as they are. A
// byte that is not valid UTF-8 becomes the three bytes of U+FFFD, and '+' stays '+' in a path.
TEST(RequestPath, DecodedUpToTheFirstQuestionMark) {
    struct Case {
        std::string target, path;
    } cases[] = {
        {"/ready", "/ready"},
        {"/ready?x=1", "/ready"},
        {"/re%61dy", "/ready"},
        {"/ready/", "/ready/"},
        {"/start_burn?time=5?x", "/start_burn"},
        {"/a%2", "/a%2"},
        {"/a%zz", "/a%zz"},
        {"/%ff", "/\xEF\xBF\xBD"},
        {"/%C3%A9", "/\xC3\xA9"},
        {"/a+b", "/a+b"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_path(c.target), c.path) << c.target;
    // The query keeps everything after the first '?', later '?' characters included, and is empty
    // when there is no '?'.
    EXPECT_EQ(vorn::request_query("/start_burn?time=5?x"), "time=5?x");
    EXPECT_EQ(vorn::request_query("/ready"), "");
}

TEST(LogExcerpt, AtMost1024BytesOfWholeCharactersAndTheFullLength) {
    const std::string e = "\xC3\xA9";
    std::string wide = "/";
    for (int i = 0; i < 600; ++i) wide += e;  // 1,201 bytes; byte 1,024 continues a character
    std::string wide_cut = "/";
    // A '/' plus 511 two-byte pairs is 1023 bytes, because taking 1024 would split the 512th pair.
    for (int i = 0; i < 511; ++i) wide_cut += e;
    struct Case {
        const char* name;
        std::string text, logged;
    } cases[] = {
        {"short", "/ready", "/ready"},
        {"empty", "", ""},
        {"exactly the limit", std::string(1024, 'a'), std::string(1024, 'a')},
        {"one byte over", std::string(1025, 'a'), std::string(1024, 'a') + "... (1025 bytes)"},
        {"64 KB", "/" + std::string(65535, '\x01'), "/" + std::string(1023, '\x01') + "... (65536 bytes)"},
        {"cut back to a whole character", wide, wide_cut + "... (1201 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(vorn::log_excerpt(c.text), c.logged) << c.name;
}

// Only a key spelled exactly "time" matches, so "timer" is skipped, and the first match wins. A
// bare key gives an empty value. In a value '+' becomes a space, while "%2B" gives a literal '+'.
TEST(TimeParameter, FirstTimePairOfTheQuery) {
    struct Case {
        std::string query;
        std::optional<std::string> value;
    } cases[] = {
        {"", std::nullopt},  {"x=1", std::nullopt},        {"time=5", "5"},         {"time=", ""},
        {"time", ""},        {"x=1&time=60&time=5", "60"}, {"timer=5&time=7", "7"}, {"time=5=6", "5"},
        {"time=5?x", "5?x"}, {"time=%2B5", "+5"},          {"time=+5", " 5"},       {"time=1%20", "1 "},
    };
    for (const auto& c : cases) EXPECT_EQ(time_parameter(c.query), c.value) << c.query;
}

// A leading '+' and leading zeros are accepted. "99999999999999999999x" reports overflow, not a
// bad digit, because the value is already too large before the 'x' is reached.
TEST(ParseU64, Table) {
    struct Case {
        std::string text;
        std::optional<uint64_t> value;
        std::string error;
    } cases[] = {
        {"0", 0, ""},
        {"60", 60, ""},
        {"+60", 60, ""},
        {"010", 10, ""},
        {"18446744073709551615", 18446744073709551615ull, ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"abc", std::nullopt, "invalid digit found in string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {" 5", std::nullopt, "invalid digit found in string"},
        {"5?x", std::nullopt, "invalid digit found in string"},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto r = parse_u64(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}
