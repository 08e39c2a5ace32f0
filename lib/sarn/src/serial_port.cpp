/*
 * Opens a tty for exclusive use and sets it to a raw 8N1 line with no flow control. open() and
 * configure_raw report errno as an Error carrying a kind and the strerror text, while read and
 * write report common::IoError. Each read or write first waits in poll for the line within the
 * time-out, then makes exactly one system call, so it may move fewer bytes than the span holds.
 */
#include "serial_port.hpp"

#include "common/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace sarn::serial {

namespace {

Error last_error() {
    // errno is copied first so the strerror call cannot disturb the code.
    const int code = errno;
    return Error{common::kind_from_errno(code), std::strerror(code)};
}

std::expected<void, Error> configure_raw(int fd, speed_t baud) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return std::unexpected(last_error());
    ::cfmakeraw(&tio);
    // CREAD turns the receiver on and CLOCAL ignores the modem control lines.
    tio.c_cflag |= CREAD | CLOCAL;
    // Clearing CSIZE before setting CS8 gives exactly 8 data bits, with no parity, one stop bit
    // and no hardware handshake.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads wait for data in poll, not in the driver.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, baud) != 0 || ::cfsetospeed(&tio, baud) != 0) return std::unexpected(last_error());
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(last_error());
    return {};
}

// Waits for `events` on the line; false on a time-out.
std::expected<bool, common::IoError> wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        // A positive count also covers POLLERR, POLLHUP and POLLNVAL, which poll reports without
        // being asked. The following read or write then reports that state.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return std::unexpected(common::IoError::last());
    }
}

common::IoError timed_out() { return common::IoError::custom(common::ErrorKind::TimedOut, "Operation timed out"); }

}  // namespace

std::string Error::debug() const {
    return fmt::format("Error {{ kind: Io({}), description: {} }}", common::kind_name(kind),
                       common::debug_quote(description));
}

std::expected<common::UniqueFd, Error> open(const std::string& path, speed_t baud) {
    // O_NONBLOCK keeps the open from waiting for the line, since CLOCAL is not set yet. It is
    // cleared at the end.
    common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    if (::ioctl(fd.get(), TIOCEXCL) != 0) return std::unexpected(last_error());
    // After TIOCEXCL succeeds, every failure first drops exclusivity, and then the UniqueFd closes
    // the descriptor.
    auto fail = [&](Error error) {
        release(fd.get());
        return std::unexpected(std::move(error));
    };
    if (auto r = configure_raw(fd.get(), baud); !r) return fail(r.error());
    // Setting the status flags to 0 turns blocking I/O back on. That is why reads and writes rely
    // on poll for their time-outs.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) return fail(last_error());
    return fd;
}

void release(int fd) { ::ioctl(fd, TIOCNXCL); }

std::expected<size_t, common::IoError> read(int fd, std::span<uint8_t> into, std::chrono::milliseconds timeout) {
    auto ready = wait_for(fd, POLLIN, timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
    for (;;) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return std::unexpected(common::IoError::last());
    }
}

std::expected<size_t, common::IoError> write(int fd, std::span<const uint8_t> bytes,
                                             std::chrono::milliseconds timeout) {
    auto ready = wait_for(fd, POLLOUT, timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
    for (;;) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return std::unexpected(common::IoError::last());
    }
}

}  // namespace sarn::serial
