/*
 * Runs real shell and printf children through Child::spawn and checks what they see and leave
 * behind. That covers exit statuses decoded from raw wait values, piped output read through
 * OutputTail, and which descriptors and signal dispositions reach the child. It also checks that
 * killing, waiting on and dropping a Child never blocks and leaves no zombie. read_all drains a
 * pipe until its writer closes it, and the spawn helper throws on failure so each test can use the
 * Child directly.
 */
#include "common/process.hpp"

#include "testing/poll.hpp"
#include "testing/proc_stat.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

using common::Child;
using common::ExitStatus;
using common::OutputTail;
using common::Stdio;
using test_helpers::process_state;

namespace {

// Everything the pipe delivers until its writer closes it.
std::string read_all(int fd) {
    // A SIZE_MAX limit keeps every byte, so the tail is the whole output.
    OutputTail tail(SIZE_MAX);
    for (;;) {
        auto closed = tail.drain(fd);
        if (!closed) ADD_FAILURE() << closed.error().debug();
        // Returns on a drain error, which is already recorded as a failure, or once drain reports
        // the writer closed; otherwise it waits up to a second for more.
        if (!closed || *closed) return tail.bytes();
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);  // more bytes, or the writer's close
    }
}

// The children here sleep for 30 s: a call that waited for one to end would take that long.
constexpr auto kDoesNotWait = std::chrono::seconds(5);

Child spawn(const std::string& script, Stdio out = Stdio::Pipe, Stdio err = Stdio::Pipe) {
    auto child = Child::spawn("sh", {"-c", script}, out, err);
    if (!child) throw std::runtime_error(child.error().debug());
    return std::move(*child);
}

}  // namespace

TEST(ExitStatus, Forms) {
    // Raw values follow the wait-status layout: an exit code sits in bits 8 to 15, a signal number
    // alone in the low bits, and 0x80 adds the core-dump flag shown in the last display.
    struct Case {
        int raw;
        bool success;
        std::optional<int> code;
        std::optional<int> signal;
        const char* display;
    } cases[] = {
        {0, true, 0, std::nullopt, "exit status: 0"},
        {1 << 8, false, 1, std::nullopt, "exit status: 1"},
        {255 << 8, false, 255, std::nullopt, "exit status: 255"},
        {SIGKILL, false, std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGSEGV | 0x80, false, std::nullopt, SIGSEGV, "signal: 11 (SIGSEGV) (core dumped)"},
    };
    for (const auto& c : cases) {
        const ExitStatus status(c.raw);
        EXPECT_EQ(status.success(), c.success) << c.raw;
        EXPECT_EQ(status.code(), c.code) << c.raw;
        EXPECT_EQ(status.signal(), c.signal) << c.raw;
        EXPECT_EQ(status.display(), c.display);
        EXPECT_EQ(status.debug(), "ExitStatus(unix_wait_status(" + std::to_string(c.raw) + "))");
    }
}

TEST(Child, ExitStatusAndPipedOutput) {
    auto child = spawn("printf 'out\\n'; printf 'err' >&2; exit 3");
    EXPECT_EQ(read_all(child.stdout_fd()), "out\n");
    EXPECT_EQ(read_all(child.stderr_fd()), "err");
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 3);
    // A second try_wait after wait must still succeed and give the same status.
    auto again = child.try_wait();
    ASSERT_TRUE(again && *again) << "a reaped child keeps its status";
    EXPECT_EQ(**again, *status);
}

TEST(Child, ArgumentsReachTheProgramAsGiven) {
    // Arguments reach printf unsplit and unexpanded: the space, the empty string and the asterisk
    // each arrive as one argument.
    auto child = Child::spawn("printf", {"[%s]", "a b", "", "*"}, Stdio::Pipe, Stdio::Null);
    ASSERT_TRUE(child);
    EXPECT_EQ(read_all(child->stdout_fd()), "[a b][][*]");
    EXPECT_TRUE(child->wait()->success());
}

TEST(Child, NullAndInheritHaveNoPipe) {
    auto child = spawn("echo discarded; echo discarded >&2", Stdio::Null, Stdio::Null);
    // A Null stream has no pipe, so its accessor gives -1.
    EXPECT_EQ(child.stdout_fd(), -1);
    EXPECT_EQ(child.stderr_fd(), -1);
    EXPECT_TRUE(child.wait()->success());
}

TEST(Child, OnlyTheStandardStreamsReachTheChild) {
    // A descriptor without close-on-exec, like the HTTP server's sockets.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // $$ is the shell's process id, so ls lists the shell's own descriptors, and the /dev/null
    // opened above must not be among them.
    auto child = spawn("ls /proc/$$/fd", Stdio::Pipe, Stdio::Null);
    EXPECT_EQ(read_all(child.stdout_fd()), "0\n1\n2\n");
    EXPECT_TRUE(child.wait()->success());
    ::close(leaked);
}

TEST(Child, StandardInputInheritedOrEmpty) {
    char own[256] = {};
    // A runner may start us without standard input; then there is nothing to inherit.
    const bool have_stdin = ::readlink("/proc/self/fd/0", own, sizeof own - 1) > 0;
    // The five-argument form takes standard input first; with Null, readlink shows /dev/null and
    // cat ends at once on end of input.
    auto empty = Child::spawn("sh", {"-c", "readlink /proc/$$/fd/0; cat"}, Stdio::Null, Stdio::Pipe, Stdio::Null);
    ASSERT_TRUE(empty);
    EXPECT_EQ(read_all(empty->stdout_fd()), "/dev/null\n");
    EXPECT_TRUE(empty->wait()->success());
    if (have_stdin) {
        auto inherited = Child::spawn("sh", {"-c", "readlink /proc/$$/fd/0"}, Stdio::Inherit, Stdio::Pipe, Stdio::Null);
        ASSERT_TRUE(inherited);
        EXPECT_EQ(read_all(inherited->stdout_fd()), std::string(own) + "\n");
        EXPECT_TRUE(inherited->wait()->success());
    }
    // A piped standard input is refused: spawn returns an error rather than a Child.
    EXPECT_FALSE(Child::spawn("true", {}, Stdio::Pipe, Stdio::Null, Stdio::Null));
}

TEST(Child, SigpipeIsBackToItsDefaultInTheChild) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    // SIGPIPE is ignored only around the spawn, so the child could only have inherited it from
    // here. SigIgn is a hex mask in which signal n is bit n - 1.
    auto child = spawn("grep SigIgn /proc/self/status", Stdio::Pipe, Stdio::Null);
    sigaction(SIGPIPE, &previous, nullptr);
    const std::string line = read_all(child.stdout_fd());
    ASSERT_TRUE(child.wait()->success());
    const unsigned long ignored = std::stoul(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << line;
}

TEST(Child, MissingProgramIsNotFound) {
    auto child = Child::spawn("zelk-no-such-program", {}, Stdio::Null, Stdio::Null);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind(), common::ErrorKind::NotFound);
}

TEST(Child, TryWaitDoesNotBlock) {
    // exec makes the sleep itself the child, so the kill reaches the process that would otherwise
    // run for 30 s.
    auto child = spawn("exec sleep 30", Stdio::Null, Stdio::Null);
    const auto start = std::chrono::steady_clock::now();
    auto running = child.try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDoesNotWait);
    ASSERT_TRUE(child.kill());
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->display(), "signal: 9 (SIGKILL)");
}

TEST(Child, KilledAndDroppedChildrenAreReapedWithoutBlocking) {
    pid_t killed_pid, dropped_pid;
    {
        auto killed = spawn("exec sleep 30", Stdio::Null, Stdio::Null);
        // This child is still running when its Child is destroyed at the end of the block, so the
        // destructor must neither wait for it nor leave it unreaped.
        auto dropped = spawn("exec sleep 0.2", Stdio::Null, Stdio::Null);
        killed_pid = killed.id();
        dropped_pid = dropped.id();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(killed.kill());
        EXPECT_LT(std::chrono::steady_clock::now() - start, kDoesNotWait) << "kill does not wait";
    }
    // Both are left to the later reaps; neither stays a zombie.
    EXPECT_TRUE(test_helpers::poll_until([] { return common::reap_exited_children() == 0; }));
    EXPECT_EQ(process_state(killed_pid), 0);
    EXPECT_EQ(process_state(dropped_pid), 0);
}

TEST(Child, AReapedChildIsNotKilledAgain) {
    auto child = spawn("exit 0", Stdio::Null, Stdio::Null);
    ASSERT_TRUE(child.wait());
    auto killed = child.kill();
    ASSERT_FALSE(killed) << "its process id may belong to another process by now";
    EXPECT_EQ(killed.error().kind(), common::ErrorKind::InvalidInput);
    EXPECT_EQ(killed.error().message(), "invalid argument: can't kill an exited process");
}

TEST(OutputTail, KeepsTheLastBytesOfAChildThatWritesMoreThanAPipeHolds) {
    // 300000 bytes: far more than the 64 KiB a pipe holds, so the child ends only if drained.
    auto child =
        spawn("i=0; while [ $i -lt 30000 ]; do printf '%09d\\n' $i; i=$((i+1)); done", Stdio::Pipe, Stdio::Null);
    // Each line is nine digits and a newline, 10 bytes, so 30000 lines make 300000 bytes. The last
    // 10 kept bytes are therefore the line for 29999.
    OutputTail tail(65536);
    for (;;) {
        // The status is read before draining, so once the child has exited, the drain that follows
        // sees all it wrote. The loop ends only when both hold in the same pass.
        auto status = child.try_wait();
        ASSERT_TRUE(status);
        auto closed = tail.drain(child.stdout_fd(), 65536);
        ASSERT_TRUE(closed);
        if (*status && *closed) break;
    }
    EXPECT_EQ(tail.total(), 300000u);
    ASSERT_EQ(tail.bytes().size(), 65536u);
    EXPECT_EQ(tail.bytes().substr(tail.bytes().size() - 10), "000029999\n");
}

TEST(OutputTail, NeverStartsInsideACharacter) {
    OutputTail tail(4);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const std::string text = "ab\xC3\xA9\xE2\x82\xAC";  // a b é €: the last 4 bytes start inside é
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // The 7 bytes end with é's second byte followed by the 3 bytes of €. The last 4 would begin at
    // that continuation byte, so the tail drops it and keeps 3, while total still counts all 7.
    auto closed = tail.drain(fds[0]);
    ::close(fds[0]);
    ASSERT_TRUE(closed && *closed);
    EXPECT_EQ(tail.bytes(), "\xE2\x82\xAC");
    EXPECT_EQ(tail.total(), text.size());
}
