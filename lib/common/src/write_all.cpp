#include "common/write_all.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace common {

namespace {

ssize_t write_once(int fd, iovec* parts, size_t count, WriteCall call) {
    if (call == WriteCall::SendNoSignal) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        return ::sendmsg(fd, &message, MSG_NOSIGNAL);
    }
    // A single part goes through write(2), which the fake kernel sees.
    if (count == 1) return ::write(fd, parts[0].iov_base, parts[0].iov_len);
    return ::writev(fd, parts, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
}

// O_NONBLOCK is a flag of the open file description, which a process sharing the terminal or
// pipe may set; a write then waits for room instead of losing the rest of its bytes. A send
// timeout on a blocking socket is EAGAIN too, and still ends the call.
bool wait_for_room(int fd, WriteCall call) {
    if (call != WriteCall::Write) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK)) return false;
    pollfd room{fd, POLLOUT, 0};
    while (::poll(&room, 1, -1) < 0)
        if (errno != EINTR) return false;
    return true;
}

}  // namespace

std::expected<void, IoError> write_all(int fd, std::span<const std::string_view> parts, WriteCall call) {
    std::vector<iovec> left;
    left.reserve(parts.size());
    for (auto part : parts)
        if (!part.empty()) left.push_back({const_cast<char*>(part.data()), part.size()});
    size_t first = 0;
    while (first < left.size()) {
        ssize_t n = write_once(fd, left.data() + first, left.size() - first, call);
        if (n < 0) {
            const int code = errno;
            if (code == EINTR || (code == EAGAIN && wait_for_room(fd, call))) continue;
            return std::unexpected(IoError::from_errno(code));
        }
        if (n == 0) return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer"));
        for (; first < left.size() && static_cast<size_t>(n) >= left[first].iov_len; ++first)
            n -= static_cast<ssize_t>(left[first].iov_len);
        if (first < left.size()) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + n;
            left[first].iov_len -= static_cast<size_t>(n);
        }
    }
    return {};
}

}  // namespace common
