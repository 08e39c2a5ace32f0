/*
 * Tests how the console log filter is built from ZELK_LOG and the debug flag, and how
 * setup_logging writes filtered records to a given descriptor. The filter cases check the level
 * for two targets, zelk_burn and sarn::burn, and how many notes invalid directives produce. Each
 * case sets ZELK_LOG through a scoped guard so that no value carries over into the next case. The
 * setup test saves the global sink and max level first and puts them back before its assertions
 * run.
 */
#include "logging.hpp"

#include "common/log.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using common::log::LevelFilter;

namespace {

// ZELK_LOG for one scope; nullptr unsets it.
struct ZelkLog {
    // The overwrite flag 1 replaces any value left from an earlier case or from the environment
    // the test started in.
    explicit ZelkLog(const char* value) {
        if (value)
            ::setenv("ZELK_LOG", value, 1);
        else
            ::unsetenv("ZELK_LOG");
    }
    // The destructor unsets the variable rather than restoring an earlier value, so ZELK_LOG is
    // always absent once the scope ends.
    ~ZelkLog() { ::unsetenv("ZELK_LOG"); }
};

}  // namespace

// An unset or empty ZELK_LOG falls back to Info, or to Debug when debug is set. A directive with
// an unknown level such as "loud" adds one note and is otherwise ignored. Per-target directives
// override the bare "error" default for those targets.
TEST(Logging, ConsoleFilter) {
    const struct {
        const char* zelk_log;
        bool debug;
        LevelFilter zelk_burn, sarn_burn;
        size_t notes;
    } cases[] = {
        {nullptr, false, LevelFilter::Info, LevelFilter::Info, 0},
        {nullptr, true, LevelFilter::Debug, LevelFilter::Debug, 0},
        {"", false, LevelFilter::Info, LevelFilter::Info, 0},
        {"", true, LevelFilter::Debug, LevelFilter::Debug, 0},
        {"loud", false, LevelFilter::Info, LevelFilter::Info, 1},
        {"sarn=loud", true, LevelFilter::Debug, LevelFilter::Debug, 1},
        {"warn", true, LevelFilter::Warn, LevelFilter::Warn, 0},
        {"error", false, LevelFilter::Error, LevelFilter::Error, 0},
        {"sarn=trace", true, LevelFilter::Off, LevelFilter::Trace, 0},
        {"sarn::burn=debug,zelk_burn=warn,error", false, LevelFilter::Warn, LevelFilter::Debug, 0},
    };
    for (const auto& c : cases) {
        // A null zelk_log is printed as "(unset)" because streaming a null char pointer is
        // undefined.
        SCOPED_TRACE(testing::Message() << (c.zelk_log ? c.zelk_log : "(unset)") << " debug " << c.debug);
        ZelkLog env(c.zelk_log);
        const auto parsed = zelk_burn::console_filter(c.debug);
        EXPECT_EQ(parsed.filter.level_for("zelk_burn"), c.zelk_burn);
        EXPECT_EQ(parsed.filter.level_for("sarn::burn"), c.sarn_burn);
        EXPECT_EQ(parsed.notes.size(), c.notes);
    }
}

TEST(Logging, SetupWritesFilteredLinesToTheGivenDescriptor) {
    // One valid directive and one with an unknown level, so the note for the bad one must appear
    // ahead of every record.
    ZelkLog env("zelk_burn=warn,bogus=loud");
    test_support::CaptureFile err;
    // setup_logging replaces these globals, so they are saved here and restored before any EXPECT
    // can fail.
    const auto previous_sink = common::log::sink();
    const int previous_level = common::log::max_level();
    zelk_burn::setup_logging(true, err.fd());
    ZLOG_INFO("zelk_burn", "hidden");
    ZLOG_WARN("zelk_burn", "shown");
    // The only directive names zelk_burn, so this Error record for another target is expected to
    // be dropped.
    ZLOG_ERROR("sarn::burn", "not covered");
    // This is read before the restore. The expected Warn is the only level that any directive
    // allows.
    const int level = common::log::max_level();
    common::log::set_sink(previous_sink);
    common::log::set_max_level(previous_level);

    const auto text = err.text();
    EXPECT_TRUE(text.starts_with("ignoring invalid ZELK_LOG directive \"bogus=loud\": unknown level\n")) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_EQ(text.find("not covered"), std::string::npos);
    EXPECT_NE(text.find("WARN"), std::string::npos);
    EXPECT_NE(text.find("zelk_burn"), std::string::npos);
    EXPECT_TRUE(text.ends_with("shown\n")) << text;
    EXPECT_EQ(level, static_cast<int>(common::log::Level::Warn));
}
