// The dup family: a descriptor made from a fake one is on the same open file, which ends with
// its last descriptor.

#include "fk_test.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

using namespace fake_kernel_test;

namespace {

// Described as a kmsg device with three records, so each read returns one whole record and a seek
// to 0 starts over at the first.
constexpr const char* kKmsg = "/dev/fk-kmsg";

class FakeKernelDup : public ::testing::Test {
protected:
    void SetUp() override {
        fk_.load(
            {{"path", kKmsg}, {"kind", "kmsg"}, {"records", {"6,1,0,-;one\n", "6,2,0,-;two\n", "6,3,0,-;three\n"}}});
    }
    // Returns what one read yields, or "errno N" when the read fails, so a failed read shows its
    // errno in the mismatch message.
    static std::string next_record(int fd) {
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        return n < 0 ? "errno " + std::to_string(errno) : std::string(buf, static_cast<size_t>(n));
    }
    // Counts the entries under "positions" in the device's state dump. The tests read this as the
    // number of open files: dup adds none, and only the last close of an open file removes its
    // entry.
    size_t open_files() { return fk_.state(kKmsg)["positions"].size(); }

    FakeKernel fk_;
};

TEST_F(FakeKernelDup, EveryWayOfDuplicatingSharesTheReadPosition) {
    const std::vector<std::pair<const char*, std::function<int(int)>>> ways = {
        {"dup", [](int fd) { return dup(fd); }},
        {"dup2", [](int fd) { return dup2(fd, 200); }},
        {"dup3", [](int fd) { return dup3(fd, 201, O_CLOEXEC); }},
        {"F_DUPFD", [](int fd) { return fcntl(fd, F_DUPFD, 100); }},
        {"F_DUPFD_CLOEXEC", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 100); }},
    };
    // Both Fds are destroyed at the end of each iteration, so every way starts with a fresh open
    // file at the first record. clear_log keeps the "dup" op log to that way's single call.
    for (const auto& [name, make] : ways) {
        Fd original(kKmsg);
        ASSERT_GE(original.get(), 0) << name;
        EXPECT_EQ(next_record(original.get()), "6,1,0,-;one\n") << name;
        Fd copy(make(original.get()));
        ASSERT_GE(copy.get(), 0) << name;
        EXPECT_NE(copy.get(), original.get()) << name;
        EXPECT_EQ(next_record(copy.get()), "6,2,0,-;two\n") << name << ": one position for both";
        EXPECT_EQ(next_record(original.get()), "6,3,0,-;three\n") << name;
        EXPECT_EQ(lseek(copy.get(), 0, SEEK_SET), 0) << name;
        EXPECT_EQ(next_record(original.get()), "6,1,0,-;one\n") << name << ": a seek on one moves both";
        EXPECT_EQ(open_files(), 1u) << name;
        EXPECT_EQ(fk_.ops(kKmsg, {"dup"}), std::vector<std::string>{"dup"}) << name;
        fk_.clear_log();
    }
    // A floor of 0 lets the copy take the lowest free number; F_GETFD must then show close-on-exec
    // on the copy.
    Fd original(kKmsg);
    Fd cloexec(fcntl(original.get(), F_DUPFD_CLOEXEC, 0));
    EXPECT_EQ(fcntl(cloexec.get(), F_GETFD), FD_CLOEXEC);
}

TEST_F(FakeKernelDup, TheOpenFileEndsWithItsLastDescriptor) {
    Fd other(kKmsg);
    Fd original(kKmsg);
    EXPECT_EQ(next_record(original.get()), "6,1,0,-;one\n");
    EXPECT_EQ(next_record(other.get()), "6,1,0,-;one\n") << "separate opens keep separate positions";
    Fd copy(dup(original.get()));
    EXPECT_EQ(open_files(), 2u);
    // release hands over the number, so the Fd destructor does not close it a second time.
    close(original.release());
    EXPECT_EQ(open_files(), 2u) << "the copy keeps the open file";
    EXPECT_EQ(next_record(copy.get()), "6,2,0,-;two\n");
    close(copy.release());
    EXPECT_EQ(open_files(), 1u);
}

TEST_F(FakeKernelDup, Dup2OverAFakeDescriptorClosesItFirst) {
    Fd kept(kKmsg);
    Fd replaced(kKmsg);
    EXPECT_EQ(next_record(kept.get()), "6,1,0,-;one\n");
    // dup2 onto a live fake number first ends that number's own open file, which leaves one open
    // file shared by both numbers.
    ASSERT_EQ(dup2(kept.get(), replaced.get()), replaced.get());
    EXPECT_EQ(open_files(), 1u) << "the open file that was there ended";
    EXPECT_EQ(next_record(replaced.get()), "6,2,0,-;two\n") << "it is now the other's";

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(write(pipe_fds[1], "real", 4), 4);
    // A real pipe end copied over the fake number replaces it, and at the end the Fd destructor
    // closes that pipe copy.
    ASSERT_EQ(dup2(pipe_fds[0], replaced.get()), replaced.get());
    EXPECT_EQ(next_record(replaced.get()), "real") << "a real file over a fake descriptor is real";
    EXPECT_EQ(next_record(kept.get()), "6,3,0,-;three\n");
    EXPECT_EQ(dup2(kept.get(), kept.get()), kept.get()) << "onto itself it does nothing";
    EXPECT_EQ(open_files(), 1u);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(FakeKernelDup, AFailedDupLeavesTheOpenFile) {
    Fd original(kKmsg);
    // Only the first dup call fails, with EMFILE. The open file must stay whole, with its first
    // record unread and the count at one.
    fk_.inject(kKmsg, "dup", 1, EMFILE);
    errno = 0;
    EXPECT_EQ(dup(original.get()), -1);
    EXPECT_EQ(errno, EMFILE);
    errno = 0;
    EXPECT_EQ(dup3(original.get(), original.get(), 0), -1) << "the kernel refuses dup3 onto itself";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(next_record(original.get()), "6,1,0,-;one\n");
    EXPECT_EQ(open_files(), 1u);
}

}  // namespace
