#pragma once
// Writing a whole buffer to a descriptor: the one loop for the log outputs, the terminal and
// the HTTP replies.

#include "common/io_error.hpp"

#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

namespace common {

enum class WriteCall {
    Write,         // write(2), writev(2) for several parts; waits in poll(2) for room on a
                   // descriptor that someone made non-blocking
    SendNoSignal,  // sendmsg(2) with MSG_NOSIGNAL: a gone peer is EPIPE, not SIGPIPE
};

// Writes every byte of `parts`, in order, retrying after signals and short writes. A call that
// takes nothing is WriteZero; any other failure is the call's errno. A socket with a send
// timeout fails with WouldBlock when it expires.
std::expected<void, IoError> write_all(int fd, std::span<const std::string_view> parts,
                                       WriteCall call = WriteCall::Write);

inline std::expected<void, IoError> write_all(int fd, std::string_view bytes, WriteCall call = WriteCall::Write) {
    return write_all(fd, std::span(&bytes, 1), call);
}

inline std::expected<void, IoError> write_all(int fd, std::initializer_list<std::string_view> parts,
                                              WriteCall call = WriteCall::Write) {
    return write_all(fd, std::span(parts.begin(), parts.size()), call);
}

}  // namespace common
