// Fault injection: every call counts for every fault of its path and op, runs of calls, and
// stat faults on paths (a trailing slash is its directory's).

#include "fk_test.hpp"

#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace fake_kernel_test;

namespace {

// Described in the fixture below; its parent /dev/zelk is then also a path that stat faults can
// name.
constexpr const char* kZelkNode = "/dev/zelk/video0";

// One fault as the test injects it: a single call (count 1) or a run.
struct Inject {
    const char* op;
    // first is the 1-based call at which the fault starts, and count is how many calls it covers;
    // count 0 means every call from first on.
    unsigned first, count;
    int err;
};

// Each fault keeps its own count of its op's calls, so injection order matters only when two
// faults meet one call. Then the first one injected gives the errno and the other is spent anyway.
// Example: a run over calls 1-2 with EIO, then call 2 with EBUSY, gives EIO, EIO, 0.
TEST(FakeKernelFaults, EachCallCountsForEveryFaultOfItsOp) {
    struct Case {
        const char* what;
        std::vector<Inject> faults;
        std::vector<int> errnos;  // of the QUERYCAP calls that follow, in order
    };
    const Case cases[] = {
        {"nth 1 and nth 2", {{"VIDIOC_QUERYCAP", 1, 1, EIO}, {"VIDIOC_QUERYCAP", 2, 1, EBUSY}}, {EIO, EBUSY, 0, 0}},
        {"nth 2 injected first", {{"VIDIOC_QUERYCAP", 2, 1, EIO}, {"VIDIOC_QUERYCAP", 1, 1, EBUSY}}, {EBUSY, EIO, 0}},
        {"both on one call: the first injected",
         {{"VIDIOC_QUERYCAP", 1, 1, EIO}, {"VIDIOC_QUERYCAP", 1, 1, EBUSY}},
         {EIO, 0}},
        {"every call, and an nth under it",
         {{"VIDIOC_QUERYCAP", 2, 1, EBUSY}, {"VIDIOC_QUERYCAP", 1, 0, EIO}},
         {EIO, EBUSY, EIO, EIO}},
        {"the next three", {{"VIDIOC_QUERYCAP", 1, 3, ENODEV}}, {ENODEV, ENODEV, ENODEV, 0}},
        {"calls 2 and 3", {{"VIDIOC_QUERYCAP", 2, 2, EIO}}, {0, EIO, EIO, 0}},
        {"every call from the third", {{"VIDIOC_QUERYCAP", 3, 0, EIO}}, {0, 0, EIO, EIO, EIO}},
        {"an nth inside a run is spent by it",
         {{"VIDIOC_QUERYCAP", 1, 2, EIO}, {"VIDIOC_QUERYCAP", 2, 1, EBUSY}},
         {EIO, EIO, 0}},
        {"another op does not count", {{"VIDIOC_G_FMT", 1, 1, EIO}, {"VIDIOC_QUERYCAP", 2, 1, EBUSY}}, {0, EBUSY, 0}},
    };
    for (const Case& c : cases) {
        // A fresh FakeKernel per case, so no fault or call count carries over.
        FakeKernel fk;
        fk.load({{"path", kNode}});
        Fd fd(kNode);
        for (const Inject& f : c.faults) fk.inject_run(kNode, f.op, f.first, f.count, f.err);
        std::vector<int> seen;
        for (size_t i = 0; i < c.errnos.size(); ++i) {
            v4l2_capability cap{};
            // Only QUERYCAP is called, so a fault on G_FMT never fires and does not advance
            // QUERYCAP's count.
            seen.push_back(ioctl_errno(fd.get(), VIDIOC_QUERYCAP, &cap));
        }
        EXPECT_EQ(seen, c.errnos) << c.what;
    }
}

TEST(FakeKernelFaults, TheOldNthFormCountsAsARunOfOne) {
    FakeKernel fk;
    fk.load({{"path", kNode}});
    Fd fd(kNode);
    fk.inject(kNode, "VIDIOC_QUERYCAP", 1, EIO);
    fk.inject(kNode, "VIDIOC_QUERYCAP", 2, EBUSY);
    v4l2_capability cap{};
    EXPECT_EQ(ioctl_errno(fd.get(), VIDIOC_QUERYCAP, &cap), EIO);
    EXPECT_EQ(ioctl_errno(fd.get(), VIDIOC_QUERYCAP, &cap), EBUSY) << "the second call, not the third";
    EXPECT_EQ(ioctl_errno(fd.get(), VIDIOC_QUERYCAP, &cap), 0);
    // Calls count from 1: a first of 0 makes the C entry point return -1 and the class method
    // throw.
    EXPECT_EQ(fk_inject_run(kNode, "read", 0, 1, EIO), -1) << "calls count from 1";
    EXPECT_THROW(fk.inject_run(kNode, "read", 0, 1, EIO), std::runtime_error);
}

class FakeKernelStatFaults : public ::testing::Test {
protected:
    void SetUp() override { fk_.load({{"path", kZelkNode}}); }
    // errno is read straight after the failed stat, before any other call can change it.
    static int stat_errno(const char* path) {
        struct stat st;
        return stat(path, &st) == 0 ? 0 : errno;
    }
    FakeKernel fk_;
};

TEST_F(FakeKernelStatFaults, AStatFaultCoversTheWholeFamilyAndAccess) {
    // count 0 keeps the fault on for every call, so each variant and access below fails with
    // EACCES.
    fk_.inject_run(kZelkNode, "stat", 1, 0, EACCES);
    struct stat st;
    struct stat64 st64;
    struct statx stx;
    const std::vector<std::pair<const char*, int>> calls = {
        {"stat", stat(kZelkNode, &st) == 0 ? 0 : errno},
        {"lstat", lstat(kZelkNode, &st) == 0 ? 0 : errno},
        {"stat64", stat64(kZelkNode, &st64) == 0 ? 0 : errno},
        {"fstatat", fstatat(AT_FDCWD, kZelkNode, &st, 0) == 0 ? 0 : errno},
        {"statx", statx(AT_FDCWD, kZelkNode, 0, STATX_BASIC_STATS, &stx) == 0 ? 0 : errno},
        {"access", access(kZelkNode, F_OK) == 0 ? 0 : errno},
        {"faccessat", faccessat(AT_FDCWD, kZelkNode, R_OK, 0) == 0 ? 0 : errno},
    };
    for (const auto& [name, err] : calls) EXPECT_EQ(err, EACCES) << name;
    // open is not counted as a stat op, while fstat on the descriptor is counted as a stat of its
    // node.
    Fd fd(kZelkNode);
    ASSERT_GE(fd.get(), 0) << "open is not a stat";
    errno = 0;
    EXPECT_EQ(fstat(fd.get(), &st), -1) << "a descriptor's stat is its node's";
    EXPECT_EQ(errno, EACCES);
    const json log = fk_.calls(kZelkNode);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["op"], "stat");
    EXPECT_EQ(log[0]["errno"], EACCES);
}

TEST_F(FakeKernelStatFaults, ATrailingSlashIsTheDirectory) {
    // A run on the directory, injected with a slash, meets stat of both spellings.
    fk_.inject_run("/dev/zelk/", "stat", 1, 2, EIO);
    // Trailing slashes do not change the path matched, so these three spellings are one path.
    // Calls 1 and 2 fail with EIO, and call 3 finds the run spent.
    EXPECT_EQ(stat_errno("/dev/zelk"), EIO);
    EXPECT_EQ(access("/dev/zelk//", F_OK), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(stat_errno("/dev/zelk/"), 0) << "the run is spent";
    struct stat st;
    ASSERT_EQ(stat("/dev/zelk/", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(stat_errno(kZelkNode), 0) << "the node is another path";

    // Any path, also one the fake does not stand for.
    fk_.inject_run("/tmp", "stat", 2, 1, ENOENT);
    // The run starts at call 2 and covers one call: "/tmp/" is call 1 and passes, "/tmp" is call 2
    // and fails, and call 3 passes.
    EXPECT_EQ(stat_errno("/tmp/"), 0);
    EXPECT_EQ(stat_errno("/tmp"), ENOENT);
    EXPECT_EQ(stat_errno("/tmp"), 0);
}

}  // namespace
