/*
 * Checks thread_scope, which runs a body with a ThreadScope and returns the body's value. It
 * neither returns nor rethrows until every spawned thread has ended. A handle's join yields the
 * thread's value or, if the thread threw, an error carrying the message. An exception that nobody
 * joined instead makes thread_scope throw ScopePanic once all threads are done.
 */
#include "common/thread_scope.hpp"

#include "testing/poll.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(ThreadScope, EveryThreadEndsBeforeTheScopeReturns) {
    std::atomic<int> ended{0};
    const int result = common::thread_scope([&](common::ThreadScope& scope) {
        for (int i = 0; i < 4; ++i)
            scope.spawn([&] {
                std::this_thread::sleep_for(50ms);
                ++ended;
            });
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ended, 4) << "handles dropped unjoined are still waited for";
}

TEST(ThreadScope, JoinGivesTheValueAndIsFinishedDoesNotBlock) {
    common::thread_scope([](common::ThreadScope& scope) {
        std::atomic<bool> release{false};
        auto handle = scope.spawn([&] {
            test_helpers::poll_until([&] { return release.load(); });
            return std::string("done");
        });
        EXPECT_FALSE(handle.is_finished());
        release = true;
        ASSERT_TRUE(test_helpers::poll_until([&] { return handle.is_finished(); }));
        auto value = handle.join();
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, "done");
    });
}

TEST(ThreadScope, AJoinedPanicIsReportedToTheJoinerOnly) {
    EXPECT_NO_THROW(common::thread_scope([](common::ThreadScope& scope) {
        // Joining takes the exception as an error value, so the scope itself ends without
        // throwing.
        auto handle = scope.spawn([]() -> int { throw std::runtime_error("boom"); });
        auto joined = handle.join();
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error().message, "boom");
    }));
}

TEST(ThreadScope, AnUnjoinedPanicFailsTheOwnerAfterEveryThreadEnded) {
    std::atomic<bool> slow_ended{false};
    try {
        common::thread_scope([&](common::ThreadScope& scope) {
            // A thrown int counts too, not only std::exception types.
            scope.spawn([] { throw 7; });
            scope.spawn([&] {
                std::this_thread::sleep_for(100ms);
                slow_ended = true;
            });
        });
        // Reached only if thread_scope returned normally.
        FAIL() << "no ScopePanic";
    } catch (const common::ScopePanic& e) {
        EXPECT_STREQ(e.what(), "a scoped thread panicked");
        // Set by the 100 ms thread, which proves the panic waited for it.
        EXPECT_TRUE(slow_ended);
    }
}

TEST(ThreadScope, AnOwnerThatThrowsStillWaitsForItsThreads) {
    std::atomic<bool> ended{false};
    EXPECT_THROW(common::thread_scope([&](common::ThreadScope& scope) {
                     scope.spawn([&] {
                         std::this_thread::sleep_for(50ms);
                         ended = true;
                     });
                     // The owner's own exception propagates, but only after the spawned thread has
                     // ended.
                     throw std::logic_error("owner");
                 }),
                 std::logic_error);
    EXPECT_TRUE(ended);
}

TEST(ThreadScope, MoveOnlyBodies) {
    common::thread_scope([](common::ThreadScope& scope) {
        auto owned = std::make_unique<int>(5);
        // The body owns a unique_ptr, so spawn must accept move-only callables; join's result
        // compares directly with 6.
        auto handle = scope.spawn([p = std::move(owned)] { return *p + 1; });
        EXPECT_EQ(handle.join(), 6);
    });
}
