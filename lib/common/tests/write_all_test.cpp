/*
 * Drives write_all over socket pairs, pipes and /dev/full. It checks that interrupted and partial
 * writes neither lose nor repeat bytes, that a non-blocking pipe is waited on while a send timeout
 * still ends the call, and that failures carry the call's errno and matching ErrorKind. SocketPair
 * shrinks its send buffer and pattern makes position-dependent bytes, so short writes happen often
 * and any lost or repeated chunk shows up as a mismatch.
 */
#include "common/write_all.hpp"

#include "common/unique_fd.hpp"
#include "testing/signal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using common::ErrorKind;
using common::UniqueFd;
using common::WriteCall;

namespace {

// Counts deliveries so a test can confirm the writes really were interrupted.
std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }

// A handler without SA_RESTART, so that a blocked write returns early: EINTR when nothing was
// taken yet, a short count otherwise.
struct InterruptingSignal : test_helpers::ScopedSignal {
    InterruptingSignal() : ScopedSignal(SIGUSR1, count_signal) {}
};

struct SocketPair {
    UniqueFd ours, theirs;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        ours.reset(fds[0]);
        theirs.reset(fds[1]);
        // A small send buffer makes the writer block often, giving signals and short writes many
        // chances.
        int small = 4096;
        setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
};

std::string pattern(size_t size, int seed) {
    std::string bytes(size, '\0');
    // Bytes depend on the index and the seed, so shifted, dropped or duplicated runs compare
    // unequal.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) % 251);
    return bytes;
}

}  // namespace

TEST(WriteAll, SignalsAndShortWritesLoseAndRepeatNothing) {
    InterruptingSignal handler;
    const std::string head = pattern(3000, 1), body = pattern(200'000, 2), tail = pattern(5000, 3);
    struct Case {
        const char* name;
        WriteCall call;
        std::vector<std::string_view> parts;
    } cases[] = {
        {"one part, write", WriteCall::Write, {body}},
        {"parts, writev", WriteCall::Write, {head, "", body, tail}},
        {"parts, sendmsg", WriteCall::SendNoSignal, {head, body, "", tail}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::string expected;
        for (auto part : c.parts) expected += part;
        // A slow reader keeps the small send buffer full, and signals keep cutting the writes.
        std::string received;
        std::thread reader([&] {
            char chunk[1500];
            for (ssize_t n; (n = ::read(pair.theirs.get(), chunk, sizeof chunk)) > 0;) {
                received.append(chunk, static_cast<size_t>(n));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::atomic<bool> writing{true};
        // The interrupter signals this thread, the one blocked in write_all.
        const pthread_t writer = pthread_self();
        const int before = g_signals;
        std::thread interrupter([&] {
            while (writing) {
                pthread_kill(writer, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        const auto written = common::write_all(pair.ours.get(), c.parts, c.call);
        // The interrupter stops before ours is closed. Closing ours is what gives the reader end
        // of file, so without it the reader's join would never return.
        writing = false;
        interrupter.join();
        pair.ours.reset();
        reader.join();
        ASSERT_TRUE(written) << written.error().debug();
        // More than 10 signals during the write show that the interrupted and short-write paths
        // were exercised.
        EXPECT_GT(g_signals - before, 10) << "the writes were interrupted";
        ASSERT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);
    }
}

TEST(WriteAll, ANonBlockingDescriptorIsWaitedForWhileASendTimeoutStillEnds) {
    const std::string head = pattern(5000, 4), body = pattern(300'000, 5);
    struct Case {
        const char* name;
        std::vector<std::string_view> parts;
    } waits[] = {{"one part, write", {body}}, {"parts, writev", {head, body}}};
    for (const auto& c : waits) {
        SCOPED_TRACE(c.name);
        int fds[2];
        // pipe2 makes both ends non-blocking, so write_all meets EAGAIN while the pipe is full.
        // The reader sees -1 until data arrives, and only a 0 read ends its loop.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        UniqueFd read_end(fds[0]), write_end(fds[1]);
        std::string expected;
        for (auto part : c.parts) expected += part;
        std::string received;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pipe fills first
            char chunk[4096];
            for (;;) {
                const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
                if (n == 0) break;
                if (n > 0) received.append(chunk, static_cast<size_t>(n));
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        const auto written = common::write_all(write_end.get(), c.parts);
        EXPECT_NE(::fcntl(write_end.get(), F_GETFL) & O_NONBLOCK, 0) << "the flags are left as they were";
        write_end.reset();
        reader.join();
        ASSERT_TRUE(written) << written.error().debug();
        ASSERT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);
    }

    // Nobody reads: a blocking socket's send timeout, or a non-blocking socket sent to.
    const struct {
        const char* name;
        WriteCall call;
        bool non_blocking;
    } ends[] = {
        {"send timeout, write", WriteCall::Write, false},
        {"send timeout, sendmsg", WriteCall::SendNoSignal, false},
        {"non-blocking socket, sendmsg", WriteCall::SendNoSignal, true},
    };
    for (const auto& c : ends) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // 50 ms: with nobody reading, the 300000-byte body fills the socket buffer and the timeout
        // ends the send.
        const timeval timeout{0, 50'000};
        ASSERT_EQ(setsockopt(pair.ours.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
        if (c.non_blocking) {
            // This socket has the timeout too, and write_all still ends with WouldBlock instead of
            // waiting for a reader.
            ASSERT_EQ(::fcntl(pair.ours.get(), F_SETFL, O_NONBLOCK), 0);
        }
        const auto written = common::write_all(pair.ours.get(), body, c.call);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind(), ErrorKind::WouldBlock);
    }
}

TEST(WriteAll, FailuresAreTheCallsErrno) {
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    // SIGPIPE is ignored so the write to the readerless pipe fails with EPIPE instead of ending
    // the program.
    sigaction(SIGPIPE, &ignore, &previous);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd pipe_write(fds[1]);
    ::close(fds[0]);
    // Every write to /dev/full fails with ENOSPC.
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    struct Case {
        const char* name;
        int fd;
        int code;
        ErrorKind kind;
    } cases[] = {
        {"reader gone", pipe_write.get(), EPIPE, ErrorKind::BrokenPipe},
        {"device full", full.get(), ENOSPC, ErrorKind::StorageFull},
        {"not a descriptor", -1, EBADF, ErrorKind::Uncategorized},
    };
    for (const auto& c : cases) {
        const auto written = common::write_all(c.fd, "text\n");
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().raw_os_error(), c.code) << c.name;
        EXPECT_EQ(written.error().kind(), c.kind) << c.name;
    }
    sigaction(SIGPIPE, &previous, nullptr);
    // Success here can only mean no write reached /dev/full, since every write there fails.
    EXPECT_TRUE(common::write_all(full.get(), {"", ""})) << "nothing to write makes no call";
}

TEST(WriteAll, SendingToAGonePeerFailsWithoutSigpipe) {
    // SIGPIPE keeps its default action here: a plain write would end the test program.
    struct sigaction fatal{}, previous{};
    fatal.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fatal, &previous);
    SocketPair pair;
    // With the peer closed, the send gets EPIPE; only a send that suppresses SIGPIPE lets the test
    // survive to check it.
    pair.theirs.reset();
    const auto sent = common::write_all(pair.ours.get(), {"head", "body"}, WriteCall::SendNoSignal);
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().raw_os_error(), EPIPE);
}
