/*
 * Tests poll_until and the /proc readers. poll_until must return true on the call where its
 * condition first holds, and false only after the timeout. proc_stat is checked on this process
 * while a second thread is parked, and on a forked child whose command name holds parentheses and
 * spaces. That child is followed through sleeping, zombie and reaped, where the stat file is gone.
 */
#include "testing/poll.hpp"
#include "testing/proc_stat.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using test_helpers::poll_until;

TEST(PollUntil, TrueAsSoonAsTheConditionHolds) {
    int asked = 0;
    // The predicate turns true on its third call, so poll_until returns long before 10 s; asked
    // staying at 3 shows it stops asking once the condition holds.
    EXPECT_TRUE(poll_until([&] { return ++asked == 3; }, 10s, 1ms));
    EXPECT_EQ(asked, 3);

    std::atomic<bool> set{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        set = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(poll_until([&] { return set.load(); }));
    // Bounded by kPollTimeout rather than the 20 ms the setter sleeps, so a loaded machine does
    // not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, test_helpers::kPollTimeout);
    setter.join();
}

TEST(PollUntil, FalseOnceTheTimeoutHasPassed) {
    const auto start = std::chrono::steady_clock::now();
    // The predicate never holds, so only the deadline ends the loop, one last ask included; the
    // elapsed time must therefore reach the full 50 ms.
    EXPECT_FALSE(poll_until([] { return false; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(ProcStat, ItsOwnProcess) {
    std::atomic<bool> release{false};
    // The second thread waits on release so that the stat read below sees at least two threads; it
    // is released right after that read.
    std::thread second([&] { poll_until([&] { return release.load(); }); });
    const auto st = test_helpers::proc_stat(::getpid());
    release = true;
    second.join();
    ASSERT_TRUE(st);
    // The stat file is read by this very process while it runs, so the state letter must be 'R'.
    EXPECT_EQ(st->state, 'R') << "reading its own stat, it runs";
    EXPECT_EQ(st->parent, ::getppid());
    EXPECT_GE(st->threads, 2);
}

TEST(ProcStat, ANameWithParenthesesAndSpaces) {
    int ready[2];
    // Readiness pipe: the parent's read returns 0 (end of file) only once every write end is
    // closed, and the child closes its end only after renaming itself.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, "a) (b c) d");
        ::close(ready[1]);  // named now
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    // Killed and reaped on every way out, so that a failed check leaves no child behind.
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    };
    // Held in an optional so that guard.reset() can reap the child at a chosen point, while an
    // early return from a failed ASSERT still runs the destructor.
    std::optional<Reaped> guard(std::in_place, child);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 0);
    ::close(ready[0]);
    // pause() puts the child to sleep; waiting for 'S' makes the later fields those of a settled
    // child.
    ASSERT_TRUE(poll_until([&] { return test_helpers::process_state(child) == 'S'; }));
    const auto st = test_helpers::proc_stat(child);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->name, "a) (b c) d");
    EXPECT_EQ(st->parent, ::getpid());
    // A forked child has a single thread, whatever the parent had.
    EXPECT_EQ(st->threads, 1);

    ::kill(child, SIGKILL);
    // Killed but not yet waited for, the child stays as a zombie, 'Z'.
    ASSERT_TRUE(poll_until([&] { return test_helpers::process_state(child) == 'Z'; }));
    EXPECT_FALSE(test_helpers::process_running(child)) << "a zombie does not run";
    guard.reset();
    // After waitpid in the guard's destructor the /proc entry is gone, so proc_stat gives nullopt.
    EXPECT_FALSE(test_helpers::proc_stat(child)) << "gone once reaped";
    EXPECT_EQ(test_helpers::process_state(child), 0);
}
