/*
 * Tests StopToken against a scripted clock, so deadlines are checked reading by reading. create()
 * reads the clock once to set the deadline, each is_stopped() reads it again until the token
 * stops, and from then on it stays stopped without reading. Other cases cover deadline overflow,
 * tokens without a deadline, stop() through any holder, and a stop on one thread seen by pollers
 * on others.
 */
#include "dornel/stop_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using dornel::Duration;
using dornel::Instant;
using dornel::StopToken;

namespace {

// Hands out the given readings in order; the last one repeats.
class ScriptedClock : public dornel::MonotonicClock {
public:
    explicit ScriptedClock(std::vector<Instant> readings) : readings_(std::move(readings)) {}
    Instant now() const override {
        // Clamps the index so reads past the script repeat the last reading; a script must hold at
        // least one reading.
        const size_t i = std::min(reads_, readings_.size() - 1);
        ++reads_;
        return readings_[i];
    }
    size_t reads() const { return reads_; }

private:
    std::vector<Instant> readings_;
    // Mutable because now() is const but still counts reads, which the tests use to prove that a
    // stopped token no longer reads the clock.
    mutable size_t reads_ = 0;
};

}  // namespace

// Trace of the carry case: {10, 999'999'800} plus {1, 500} gives 11 s and 1'000'000'300 ns, which
// normalises to {12, 300}. In the last case, 999'999'999 ns plus 4'000'000'000 ns is 4'999'999'999
// ns, which gives {4, 999'999'999}.
TEST(StopToken, DeadlineTable) {
    struct Case {
        const char* name;
        Duration duration;
        std::vector<Instant> readings;  // the first is read by create
        Instant deadline;
        std::vector<bool> stopped;
        size_t reads;
    } cases[] = {
        {"zero duration: equal instant is not past",
         {0, 0},
         {{7, 5}, {7, 5}, {7, 6}},
         {7, 5},
         {false, true, true, true},
         3},
        {"nanoseconds carry into seconds",
         {1, 500},
         {{10, 999'999'800}, {12, 300}, {12, 301}},
         {12, 300},
         {false, true, true},
         3},
        {"carry to an exact second", {0, 500'000'000}, {{1, 500'000'000}, {2, 0}, {2, 1}}, {2, 0}, {false, true}, 3},
        {"seconds compared first",
         {5, 0},
         {{0, 0}, {4, 999'999'999}, {5, 0}, {6, 0}},
         {5, 0},
         {false, false, true, true},
         4},
        {"carry of a nanosecond field above one second",
         {0, 4'000'000'000u},
         {{0, 999'999'999}, {4, 999'999'999}, {5, 0}},
         {4, 999'999'999},
         {false, true},
         3},
    };
    for (const auto& c : cases) {
        ScriptedClock clock(c.readings);
        auto token = StopToken::create(c.duration, clock);
        ASSERT_TRUE(token) << c.name;
        ASSERT_TRUE((*token)->deadline()) << c.name;
        EXPECT_EQ(*(*token)->deadline(), c.deadline) << c.name;
        std::vector<bool> seen;
        // Calls is_stopped() once per expected result; the expected reads count shows which of
        // those calls reached the clock.
        for (size_t i = 0; i < c.stopped.size(); ++i) seen.push_back((*token)->is_stopped());
        EXPECT_EQ(seen, c.stopped) << c.name;
        EXPECT_EQ(clock.reads(), c.reads) << c.name << ": a latched token reads the clock no more";
    }
}

// Every case pushes the deadline's seconds past 9223372036854775807, either directly or, in the
// last case, through the nanosecond carry: 999'999'999 ns plus 1 ns rolls into one more second.
TEST(StopToken, OverflowIsRefused) {
    const std::string text = "overflow when adding duration to instant";
    struct Case {
        Instant now;
        Duration duration;
    } cases[] = {
        {{0, 0}, {1ull << 63, 0}},
        {{0, 0}, {18446744073709551615ull, 0}},
        {{1, 0}, {9223372036854775807ull, 0}},
        {{9223372036854775807ll, 999'999'999}, {0, 1}},
    };
    for (const auto& c : cases) {
        ScriptedClock clock({c.now});
        auto token = StopToken::create(c.duration, clock);
        ASSERT_FALSE(token) << c.duration.secs;
        EXPECT_EQ(token.error(), text);
    }
    ScriptedClock clock({{0, 0}});
    // The boundary: 9223372036854775807 s and 999'999'999 ns from zero needs no carry and is
    // accepted.
    EXPECT_TRUE(StopToken::create({9223372036854775807ull, 999'999'999}, clock));
}

TEST(StopToken, WithoutDeadlineStopsOnlyWhenAsked) {
    auto token = StopToken::without_deadline();
    EXPECT_FALSE(token->deadline());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(token->is_stopped());
    auto holder = token;
    holder->stop();
    EXPECT_TRUE(token->is_stopped());
    holder->stop();
    EXPECT_TRUE(holder->is_stopped());
}

// stop() makes the token stopped without reading the clock, so the only read is the one create()
// made.
TEST(StopToken, StopBeforeDeadlineNeedsNoClock) {
    ScriptedClock clock({{100, 0}});
    auto token = *StopToken::create({60, 0}, clock);
    token->stop();
    EXPECT_TRUE(token->is_stopped());
    EXPECT_EQ(clock.reads(), 1u);
}

TEST(StopToken, RealClockDeadlinePasses) {
    auto token = *StopToken::create({0, 20'000'000});
    EXPECT_FALSE(token->is_stopped());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(token->is_stopped());
}

TEST(StopToken, EveryHolderSeesAStopFromAnotherThread) {
    auto token = StopToken::without_deadline();
    std::atomic<int> seen{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i)
        pollers.emplace_back([token, &seen] {
            while (!token->is_stopped()) std::this_thread::yield();
            ++seen;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Each poller holds its own copy of the shared pointer; a stop made through yet another copy
    // on another thread must end all four loops.
    std::thread([token] { token->stop(); }).join();
    for (auto& t : pollers) t.join();
    EXPECT_EQ(seen, 4);
}
