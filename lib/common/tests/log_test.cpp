/*
 * Checks the logging macros against a Capture, which collects each record's level, target and
 * formatted text while it lives. Per the last test, a Capture puts back the earlier sink and
 * maximum level when destroyed, so nested captures stack. A formatter that counts its calls shows
 * that records past the maximum level are dropped before any formatting happens.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

using common::log::Capture;
using common::log::Level;

namespace {
int g_formatted = 0;
struct Counted {};
}  // namespace

// Counts each time a Counted is formatted, so a test can tell a skipped record from one that was
// formatted and then dropped.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(Counted, format_context& ctx) const {
        ++g_formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

TEST(Log, CaptureKeepsLevelTargetAndTextInOrder) {
    Capture capture;
    ZLOG_ERROR("dornel_rs::camera", "munmap failed: {}", "EINVAL");
    ZLOG_DEBUG("sarn::base", "value {}", 5);
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, Level::Error);
    EXPECT_EQ(entries[0].target, "dornel_rs::camera");
    EXPECT_EQ(entries[0].message, "munmap failed: EINVAL");
    EXPECT_EQ(capture.messages(Level::Debug, "sarn::base"), std::vector<std::string>{"value 5"});
    EXPECT_TRUE(capture.messages(Level::Debug, "other").empty());
}

TEST(Log, RecordsAboveTheMaximumAreNotFormatted) {
    Capture capture;
    // This is set after the Capture exists, so the Capture's destruction puts back the earlier
    // level.
    common::log::set_max_level(Level::Warn);
    g_formatted = 0;
    ZLOG_INFO("t", "{}", Counted{});
    ZLOG_WARN("t", "{}", Counted{});
    EXPECT_EQ(g_formatted, 1);
    EXPECT_EQ(capture.messages(Level::Warn), std::vector<std::string>{"counted"});
    EXPECT_TRUE(capture.messages(Level::Info).empty());
}

TEST(Log, CaptureRestoresThePreviousSinkAndLevel) {
    common::log::set_max_level(Level::Info);
    {
        Capture outer;
        {
            Capture inner;
            ZLOG_INFO("t", "inner");
            EXPECT_EQ(inner.entries().size(), 1u);
        }
        ZLOG_INFO("t", "outer");
        EXPECT_EQ(outer.messages(Level::Info), std::vector<std::string>{"outer"});
    }
    EXPECT_EQ(common::log::max_level(), static_cast<int>(Level::Info));
    EXPECT_EQ(common::log::sink(), nullptr);
    common::log::set_max_level(0);
}
