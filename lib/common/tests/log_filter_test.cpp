/*
 * Tests the ZELK_LOG directive parser. parse_filter turns a comma-separated list of bare levels
 * and target=level pairs into a Filter, plus a note for each directive it skipped. filter_from_env
 * reads the same list from the environment with a caller's default. The helper shown renders one
 * target's verdict as five letters, so each table row compares a whole filter decision in a single
 * string.
 */
#include "common/log_filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using common::log::Level;
using common::log::LevelFilter;
using common::log::parse_filter;

namespace {

// Which of the five levels pass for a target, as "EWIDT" with '-' for the hidden ones.
std::string shown(const common::log::Filter& filter, std::string_view target) {
    // Letters go from most to least severe, so "EWI--" means Info and everything more severe
    // passes.
    std::string out;
    constexpr std::pair<Level, char> kLevels[] = {
        {Level::Error, 'E'}, {Level::Warn, 'W'}, {Level::Info, 'I'}, {Level::Debug, 'D'}, {Level::Trace, 'T'}};
    // Each of the five levels is asked separately, so the result is five characters long whatever
    // the filter.
    for (auto [level, letter] : kLevels) out += filter.enabled(level, target) ? letter : '-';
    return out;
}

}  // namespace

// The rules the rows fix: empty or blank lists use the fallback, and a bare level replaces it for
// every target. target=level covers that target and its descendants after "::". The most specific
// target wins whatever the order. With valid target directives but no bare level, other targets
// are off. Levels ignore case while targets do not, spaces around parts are trimmed, and a later
// duplicate wins.
TEST(LogFilter, DirectiveTable) {
    struct Case {
        const char* directives;
        LevelFilter fallback;
        const char* target;
        const char* expected;
    } cases[] = {
        {"", LevelFilter::Warn, "vorn_dut", "EW---"},
        {"", LevelFilter::Info, "zelk_burn", "EWI--"},
        {" , ,", LevelFilter::Warn, "vorn_dut", "EW---"},
        {"debug", LevelFilter::Warn, "vorn_dut", "EWID-"},
        {"debug", LevelFilter::Warn, "sarn::base", "EWID-"},
        {"DEBUG", LevelFilter::Warn, "vorn_dut", "EWID-"},
        {"Trace", LevelFilter::Warn, "vorn_dut", "EWIDT"},
        {"off", LevelFilter::Warn, "vorn_dut", "-----"},
        {"error", LevelFilter::Debug, "vorn_dut", "E----"},
        {"sarn=trace,warn", LevelFilter::Info, "sarn", "EWIDT"},
        {"sarn=trace,warn", LevelFilter::Info, "sarn::burn", "EWIDT"},
        {"sarn=trace,warn", LevelFilter::Info, "vorn_dut", "EW---"},
        {"sarn=trace,warn", LevelFilter::Info, "sarn_python", "EW---"},  // prefix only at "::"
        {"sarn=trace,warn", LevelFilter::Info, "sar", "EW---"},
        {"sarn::base=off,sarn=debug", LevelFilter::Warn, "sarn::base", "-----"},
        {"sarn::base=off,sarn=debug", LevelFilter::Warn, "sarn::base::inner", "-----"},
        {"sarn::base=off,sarn=debug", LevelFilter::Warn, "sarn::eeprom", "EWID-"},
        {"sarn=debug,sarn::base=off", LevelFilter::Warn, "sarn::base", "-----"},  // order does not matter
        {"sarn::base=off,sarn=debug", LevelFilter::Warn, "sarn::basement", "EWID-"},
        // Valid directives without a bare level: other targets are off, not the default.
        {"sarn::base=off,sarn=debug", LevelFilter::Warn, "vorn_dut", "-----"},
        {"SARN=INFO", LevelFilter::Warn, "SARN", "EWI--"},
        {"SARN=INFO", LevelFilter::Warn, "sarn", "-----"},  // targets are case-sensitive
        {" sarn = Debug , info ", LevelFilter::Warn, "sarn", "EWID-"},
        {" sarn = Debug , info ", LevelFilter::Warn, "x", "EWI--"},
        {"info,debug", LevelFilter::Warn, "x", "EWID-"},               // the later bare level wins
        {"sarn=info,sarn=error", LevelFilter::Warn, "sarn", "E----"},  // and the later target
        {"dornel_rs::camera=trace,error", LevelFilter::Warn, "dornel_rs::camera", "EWIDT"},
        // An invalid directive is skipped and the others apply.
        {"loud,sarn=debug,error", LevelFilter::Warn, "sarn", "EWID-"},
        {"loud,sarn=debug,error", LevelFilter::Warn, "vorn_dut", "E----"},
        // Only invalid directives: the caller's default.
        {"loud", LevelFilter::Warn, "vorn_dut", "EW---"},
        {"sarn=loud,=debug", LevelFilter::Debug, "sarn", "EWID-"},
    };
    for (const auto& c : cases) {
        // The fallback applies only when no directive is valid; the notes are ignored here and
        // checked in the next test.
        const auto parsed = parse_filter(c.directives, c.fallback);
        EXPECT_EQ(shown(parsed.filter, c.target), c.expected) << '"' << c.directives << "\" for " << c.target;
    }
}

// Each skipped directive yields exactly one note, in input order, naming its reason. Empty entries
// from trailing commas are silently dropped, while "a=b=c" counts as an unknown level rather than
// an invalid target.
TEST(LogFilter, NotesEachInvalidDirectiveInOrder) {
    const auto parsed =
        parse_filter("verbose,sarn=loud,=debug,sarn base=info,sarn[span]=debug,a=b=c,info,,", LevelFilter::Warn);
    EXPECT_EQ(parsed.notes, (std::vector<std::string>{
                                R"(ignoring invalid ZELK_LOG directive "verbose": not a level)",
                                R"(ignoring invalid ZELK_LOG directive "sarn=loud": unknown level)",
                                R"(ignoring invalid ZELK_LOG directive "=debug": empty target)",
                                R"(ignoring invalid ZELK_LOG directive "sarn base=info": invalid target)",
                                R"(ignoring invalid ZELK_LOG directive "sarn[span]=debug": invalid target)",
                                R"(ignoring invalid ZELK_LOG directive "a=b=c": unknown level)",
                            }));
    // Only "info" was valid, so it replaces the Warn fallback for every target.
    EXPECT_EQ(shown(parsed.filter, "sarn"), "EWI--");
    // A fully valid list produces no notes at all.
    EXPECT_TRUE(parse_filter("sarn=debug,warn", LevelFilter::Warn).notes.empty());
    // The quoted directive is valid UTF-8 and escaped.
    EXPECT_EQ(parse_filter("a\"\xFF", LevelFilter::Warn).notes,
              std::vector<std::string>{"ignoring invalid ZELK_LOG directive \"a\\\"\xEF\xBF\xBD\": not a level"});
}

// max_level is the most verbose level any target could pass. It is the fallback when nothing valid
// was given, Off when the only directive turns a target off, and Info for "error,sarn::base=info"
// even though the bare level is Error.
TEST(LogFilter, MaxLevelIsTheMostVerboseAnyTargetPasses) {
    EXPECT_EQ(parse_filter("", LevelFilter::Warn).filter.max_level(), LevelFilter::Warn);
    EXPECT_EQ(parse_filter("sarn=trace,warn", LevelFilter::Info).filter.max_level(), LevelFilter::Trace);
    EXPECT_EQ(parse_filter("sarn=off", LevelFilter::Info).filter.max_level(), LevelFilter::Off);
    EXPECT_EQ(parse_filter("error,sarn::base=info", LevelFilter::Debug).filter.max_level(), LevelFilter::Info);
}

TEST(LogFilter, ReadsZelkLogFromTheEnvironment) {
    // The current value is saved so the environment is as it was for later tests in the same
    // process.
    const char* saved = std::getenv("ZELK_LOG");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;

    ::unsetenv("ZELK_LOG");
    // Unset and empty both mean the caller's default, Info in the first call and Debug in the
    // second.
    EXPECT_EQ(shown(common::log::filter_from_env(LevelFilter::Info).filter, "zelk_burn"), "EWI--");
    ::setenv("ZELK_LOG", "", 1);
    EXPECT_EQ(shown(common::log::filter_from_env(LevelFilter::Debug).filter, "zelk_burn"), "EWID-");
    ::setenv("ZELK_LOG", "zelk_burn=error,bogus", 1);
    // The valid directive still applies beside the invalid one, which costs exactly one note.
    const auto parsed = common::log::filter_from_env(LevelFilter::Debug);
    EXPECT_EQ(shown(parsed.filter, "zelk_burn"), "E----");
    EXPECT_EQ(parsed.notes.size(), 1u);

    // Restoring rather than unsetting keeps a value the test runner itself set.
    if (previous)
        ::setenv("ZELK_LOG", previous->c_str(), 1);
    else
        ::unsetenv("ZELK_LOG");
}
