#pragma once
// What the fake kernel's own tests share.

#include "fake_kernel.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace fake_kernel_test {

using fake_kernel::FakeKernel;
using nlohmann::json;

inline constexpr const char* kNode = "/dev/fk-video0";

// A descriptor the test owns, closed through libc (and so through the fake) at the end.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    explicit Fd(const char* path, int flags = O_RDWR | O_NONBLOCK) : fd_(::open(path, flags)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// An ioctl's errno, 0 on success.
template <typename Arg>
int ioctl_errno(int fd, unsigned long request, Arg* arg) {
    return ::ioctl(fd, request, arg) == 0 ? 0 : errno;
}

}  // namespace fake_kernel_test
