// The stat family and access for the fake's paths. A described node is a character device, and
// a directory on the way to one that the real file system lacks (/dev/zelk for
// /dev/zelk/video0) is a directory, so that code checking a node before it opens it finds what
// a real system has. Everything else goes to the real libc.

#include "real.hpp"
#include "registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <functional>

using namespace fake_kernel;

namespace {

struct Node {
    // not_directory: a device's path with a trailing slash, which Linux refuses with ENOTDIR.
    enum { none, device, directory, not_directory } kind = none;
    std::string path;
    DeviceNumber number;
};

Node node_at(const char* path) {
    if (!path || path[0] != '/') return {};
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto dev = reg.device_at(path)) return {Node::device, dev->path(), dev->node_number};
    std::string dir = directory_form(path);
    if (reg.device_at(dir.c_str())) return {Node::not_directory, dir, {}};
    if (dir != "/") dir += '/';
    auto it = reg.devices.lower_bound(dir);
    if (it != reg.devices.end() && it->first.starts_with(dir)) return {Node::directory, dir, {}};
    return {};
}

Node node_of(int fd) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto file = reg.file_of(fd)) return {Node::device, file->device->path(), file->device->node_number};
    return {};
}

// The errno an injected "stat" fault fails this call with, or 0; a path with trailing slashes
// is its directory's.
int injected(const char* path) {
    if (!path) return 0;
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const std::string where = directory_form(path);
    const int err = reg.fault_for(where, "stat");
    if (err) reg.record(where, "stat", json::object(), -1, err);
    return err;
}

constexpr unsigned kDevMajor = 0, kDevMinor = 5;  // a devtmpfs's numbers

ino_t inode(const Node& node) { return static_cast<ino_t>(std::hash<std::string>{}(node.path) | 1); }
mode_t mode(const Node& node) { return node.kind == Node::device ? S_IFCHR | 0660 : S_IFDIR | 0755; }

// struct stat and struct stat64 have the same members.
template <typename Stat>
void fill(Stat& st, const Node& node) {
    std::memset(&st, 0, sizeof st);
    st.st_dev = makedev(kDevMajor, kDevMinor);
    st.st_ino = inode(node);
    st.st_mode = mode(node);
    st.st_nlink = node.kind == Node::device ? 1 : 2;
    if (node.kind == Node::device) st.st_rdev = makedev(node.number.major, node.number.minor.value_or(0));
    st.st_blksize = 4096;
}

void fill(struct statx& st, const Node& node) {
    std::memset(&st, 0, sizeof st);
    st.stx_mask = STATX_BASIC_STATS;
    st.stx_blksize = 4096;
    st.stx_nlink = node.kind == Node::device ? 1 : 2;
    st.stx_mode = static_cast<uint16_t>(mode(node));
    st.stx_ino = inode(node);
    if (node.kind == Node::device) {
        st.stx_rdev_major = node.number.major;
        st.stx_rdev_minor = node.number.minor.value_or(0);
    }
    st.stx_dev_major = kDevMajor;
    st.stx_dev_minor = kDevMinor;
}

// A fake directory only stands where the real file system has nothing.
template <typename Buf, typename Real>
int stat_path(const char* path, Buf* buf, Real real) {
    if (int err = injected(path)) return fail(err);
    const Node node = node_at(path);
    if (node.kind == Node::device) {
        fill(*buf, node);
        return 0;
    }
    if (node.kind == Node::not_directory) return fail(ENOTDIR);
    const int r = real();
    if (r != 0 && errno == ENOENT && node.kind == Node::directory) {
        fill(*buf, node);
        return 0;
    }
    return r;
}

template <typename Buf, typename Real>
int stat_fd(int fd, Buf* buf, Real real) {
    const Node node = node_of(fd);
    if (node.kind == Node::none) return real();
    if (int err = injected(node.path.c_str())) return fail(err);
    fill(*buf, node);
    return 0;
}

template <typename Buf, typename Real>
int stat_at(int dirfd, const char* path, int flags, Buf* buf, Real real) {
    if ((flags & AT_EMPTY_PATH) && path && !*path) return stat_fd(dirfd, buf, real);
    return stat_path(path, buf, real);
}

// Nobody may execute a node (0660), as for root too.
template <typename Real>
int access_path(const char* path, int how, Real real) {
    if (int err = injected(path)) return fail(err);
    const Node node = node_at(path);
    if (node.kind == Node::device) return how & X_OK ? fail(EACCES) : 0;
    if (node.kind == Node::not_directory) return fail(ENOTDIR);
    const int r = real();
    if (r != 0 && errno == ENOENT && node.kind == Node::directory) return 0;
    return r;
}

}  // namespace

extern "C" {

int stat(const char* path, struct stat* buf) {
    REAL(stat);
    return stat_path(path, buf, [&] { return real_stat(path, buf); });
}
int stat64(const char* path, struct stat64* buf) {
    REAL(stat64);
    return stat_path(path, buf, [&] { return real_stat64(path, buf); });
}
int lstat(const char* path, struct stat* buf) {
    REAL(lstat);
    return stat_path(path, buf, [&] { return real_lstat(path, buf); });
}
int lstat64(const char* path, struct stat64* buf) {
    REAL(lstat64);
    return stat_path(path, buf, [&] { return real_lstat64(path, buf); });
}
int fstat(int fd, struct stat* buf) {
    REAL(fstat);
    return stat_fd(fd, buf, [&] { return real_fstat(fd, buf); });
}
int fstat64(int fd, struct stat64* buf) {
    REAL(fstat64);
    return stat_fd(fd, buf, [&] { return real_fstat64(fd, buf); });
}
int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
    REAL(fstatat);
    return stat_at(dirfd, path, flags, buf, [&] { return real_fstatat(dirfd, path, buf, flags); });
}
int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
    REAL(fstatat64);
    return stat_at(dirfd, path, flags, buf, [&] { return real_fstatat64(dirfd, path, buf, flags); });
}
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf) {
    REAL(statx);
    return stat_at(dirfd, path, flags, buf, [&] { return real_statx(dirfd, path, flags, mask, buf); });
}

int access(const char* path, int how) {
    REAL(access);
    return access_path(path, how, [&] { return real_access(path, how); });
}
int faccessat(int dirfd, const char* path, int how, int flags) {
    REAL(faccessat);
    return access_path(path, how, [&] { return real_faccessat(dirfd, path, how, flags); });
}

}  // extern "C"
