// The stat family and access: described nodes are character devices, missing directories on
// the way to them are directories, and everything else is the real file system's.

#include "fk_test.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

using namespace fake_kernel_test;

namespace {

// What a stat call says of a path: errno (0 on success), file type bits, device numbers.
struct Seen {
    // errno of the call, 0 on success; the other fields stay 0 after a failure.
    int err = 0;
    mode_t mode = 0;
    unsigned major = 0, minor = 0;
    ino_t ino = 0;
};

// On failure it reads errno first, so nothing runs between the call and that read. On success it
// takes the mode bits, st_rdev split into major and minor, and the inode.
template <typename Stat>
Seen seen(int r, const Stat& st) {
    if (r != 0) return {errno};
    return {0, st.st_mode, ::major(st.st_rdev), ::minor(st.st_rdev), static_cast<ino_t>(st.st_ino)};
}

using StatCall = std::function<Seen(const char*)>;

// Built once. Each entry calls one variant with that variant's own struct, so a test can loop over
// all of them. statx reports the device numbers already split, so its entry fills Seen itself.
const std::vector<std::pair<const char*, StatCall>>& stat_calls() {
    static const std::vector<std::pair<const char*, StatCall>> calls = {
        {"stat",
         [](const char* p) {
             struct stat st;
             return seen(stat(p, &st), st);
         }},
        {"stat64",
         [](const char* p) {
             struct stat64 st;
             return seen(stat64(p, &st), st);
         }},
        {"lstat",
         [](const char* p) {
             struct stat st;
             return seen(lstat(p, &st), st);
         }},
        {"lstat64",
         [](const char* p) {
             struct stat64 st;
             return seen(lstat64(p, &st), st);
         }},
        {"fstatat",
         [](const char* p) {
             struct stat st;
             return seen(fstatat(AT_FDCWD, p, &st, 0), st);
         }},
        {"fstatat64",
         [](const char* p) {
             struct stat64 st;
             return seen(fstatat64(AT_FDCWD, p, &st, 0), st);
         }},
        {"statx",
         [](const char* p) {
             struct statx st;
             if (statx(AT_FDCWD, p, 0, STATX_BASIC_STATS, &st) != 0) return Seen{errno};
             return Seen{0, st.stx_mode, st.stx_rdev_major, st.stx_rdev_minor, static_cast<ino_t>(st.stx_ino)};
         }},
    };
    return calls;
}

class FakeKernelStat : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/fk-stat-XXXXXX";
        // A real directory; the second node is described under its "sub", which does not exist on
        // disk.
        ASSERT_NE(mkdtemp(dir), nullptr);
        real_dir_ = dir;
        fk_.load(
            {{"devices",
              {{{"path", "/dev/zelk/video0"}, {"minor", 3}}, {{"path", real_dir_ + "/sub/video1"}, {"minor", 4}}}}});
    }
    void TearDown() override { rmdir(real_dir_.c_str()); }

    FakeKernel fk_;
    std::string real_dir_;
};

// Every variant reports a character device with permission bits 0660, major 81 and the described
// minor 3. access follows those bits: F, R and W pass, and X_OK fails with EACCES.
TEST_F(FakeKernelStat, ADescribedNodeIsACharacterDeviceOfMajor81) {
    for (const auto& [name, call] : stat_calls()) {
        const Seen s = call("/dev/zelk/video0");
        EXPECT_EQ(s.err, 0) << name;
        EXPECT_TRUE(S_ISCHR(s.mode)) << name;
        EXPECT_EQ(s.mode & 07777, 0660u) << name;
        EXPECT_EQ(s.major, 81u) << name;
        EXPECT_EQ(s.minor, 3u) << name;
    }
    EXPECT_TRUE(g_file_test("/dev/zelk/video0", G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test("/dev/zelk/video0", G_FILE_TEST_IS_DIR));
    EXPECT_FALSE(g_file_test("/dev/zelk/video0", G_FILE_TEST_IS_REGULAR));
    for (int how : {F_OK, R_OK, W_OK, R_OK | W_OK}) {
        EXPECT_EQ(access("/dev/zelk/video0", how), 0) << how;
        EXPECT_EQ(faccessat(AT_FDCWD, "/dev/zelk/video0", how, 0), 0) << how;
    }
    errno = 0;
    EXPECT_EQ(access("/dev/zelk/video0", X_OK), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(FakeKernelStat, AnOpenDescriptorStatsAsItsNode) {
    Fd fd("/dev/zelk/video0");
    ASSERT_GE(fd.get(), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(81, 3));
    struct stat64 st64;
    ASSERT_EQ(fstat64(fd.get(), &st64), 0);
    EXPECT_EQ(st64.st_rdev, makedev(81, 3));
    // AT_EMPTY_PATH with an empty path stats the descriptor itself.
    ASSERT_EQ(fstatat(fd.get(), "", &st, AT_EMPTY_PATH), 0);
    EXPECT_EQ(st.st_rdev, makedev(81, 3));
    struct stat by_path;
    ASSERT_EQ(stat("/dev/zelk/video0", &by_path), 0);
    EXPECT_EQ(st.st_ino, by_path.st_ino) << "the descriptor and the path are one node";
}

TEST_F(FakeKernelStat, MissingDirectoriesOnTheWayAreDirectories) {
    for (const auto& [name, call] : stat_calls()) {
        // Both spellings, with and without the trailing slash, name the parent that exists only
        // through the described node.
        for (const char* dir : {"/dev/zelk", "/dev/zelk/"}) {
            const Seen s = call(dir);
            EXPECT_EQ(s.err, 0) << name << " " << dir;
            EXPECT_TRUE(S_ISDIR(s.mode)) << name << " " << dir;
        }
    }
    EXPECT_TRUE(g_file_test("/dev/zelk", G_FILE_TEST_IS_DIR));
    EXPECT_TRUE(g_file_test("/dev/zelk", G_FILE_TEST_EXISTS));
    EXPECT_EQ(access("/dev/zelk", R_OK | X_OK), 0);
    // sub exists only as a step on the way to the second node, yet glib's check reports it as a
    // directory.
    const std::string sub = real_dir_ + "/sub";
    EXPECT_TRUE(g_file_test(sub.c_str(), G_FILE_TEST_IS_DIR));
}

TEST_F(FakeKernelStat, ANodeWithATrailingSlashIsNotADirectory) {
    for (const char* path : {"/dev/zelk/video0/", "/dev/zelk/video0//"}) {
        for (const auto& [name, call] : stat_calls()) EXPECT_EQ(call(path).err, ENOTDIR) << name << " " << path;
        errno = 0;
        EXPECT_EQ(access(path, F_OK), -1) << path;
        EXPECT_EQ(errno, ENOTDIR) << path;
        EXPECT_FALSE(g_file_test(path, G_FILE_TEST_EXISTS)) << path;
    }
}

TEST_F(FakeKernelStat, ADirectoryThatExistsStaysTheRealOne) {
    // The real directory's inode, through a real descriptor that the fake does not know.
    Fd dir(real_dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir.get(), 0);
    struct stat real;
    // The inode of the real directory, which every variant must report for the same path.
    ASSERT_EQ(fstat(dir.get(), &real), 0);
    for (const auto& [name, call] : stat_calls()) {
        const Seen s = call(real_dir_.c_str());
        EXPECT_EQ(s.err, 0) << name;
        EXPECT_EQ(s.ino, real.st_ino) << name;
    }
}

TEST_F(FakeKernelStat, OtherPathsAreNotThere) {
    // Near misses: an undescribed sibling, a prefix of the name, a child of the node, and a
    // directory whose name only starts with the parent's.
    for (const char* path : {"/dev/zelk/video1", "/dev/zel", "/dev/zelk/video0/x", "/dev/zelk-other/video0"}) {
        for (const auto& [name, call] : stat_calls()) EXPECT_EQ(call(path).err, ENOENT) << name << " " << path;
        errno = 0;
        EXPECT_EQ(access(path, F_OK), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
        EXPECT_FALSE(g_file_test(path, G_FILE_TEST_EXISTS)) << path;
    }
    // Dropping the description removes the node and the directory it implied.
    fk_reset();
    struct stat st;
    EXPECT_EQ(stat("/dev/zelk/video0", &st), -1) << "a forgotten node is gone";
    EXPECT_EQ(stat("/dev/zelk", &st), -1);
}

TEST(FakeKernelNumbers, EachKindHasTheKernelsMajorAndDistinctMinors) {
    FakeKernel fk;
    // Only /dev/fk-a sets a minor; b and c must get distinct, nonzero and small ones.
    fk.load({{"devices",
              {{{"path", "/dev/fk-a"}, {"minor", 0}},
               {{"path", "/dev/fk-b"}},
               {{"path", "/dev/fk-c"}},
               {{"path", "/dev/fk-i2c-0"}, {"kind", "i2c"}},
               {{"path", "/dev/fk-kmsg"}, {"kind", "kmsg"}}}}});
    auto number = [](const char* path) {
        struct stat st;
        EXPECT_EQ(stat(path, &st), 0) << path;
        return std::pair{::major(st.st_rdev), ::minor(st.st_rdev)};
    };
    EXPECT_EQ(number("/dev/fk-a"), std::pair(81u, 0u));
    const auto b = number("/dev/fk-b"), c = number("/dev/fk-c");
    EXPECT_EQ(b.first, 81u);
    EXPECT_EQ(c.first, 81u);
    EXPECT_NE(b.second, 0u);
    EXPECT_NE(c.second, 0u);
    EXPECT_NE(b.second, c.second);
    EXPECT_LT(std::max(b.second, c.second), 8u) << "small numbers";
    // The i2c kind takes major 89 and kmsg the fixed pair 1 and 11, the kernel's numbers for those
    // devices.
    EXPECT_EQ(number("/dev/fk-i2c-0").first, 89u);
    EXPECT_EQ(number("/dev/fk-kmsg"), std::pair(1u, 11u));
}

}  // namespace
