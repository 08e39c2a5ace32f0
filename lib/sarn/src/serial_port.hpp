#pragma once
// The serial-port layer under the controller link: a raw 8N1 line without flow control, taken
// for exclusive use, read and written with a time-out.

#include "common/io_error.hpp"
#include "common/unique_fd.hpp"

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace sarn::serial {

struct Error {
    common::ErrorKind kind;
    std::string description;
    // Error { kind: Io(NotFound), description: "No such file or directory" }
    std::string debug() const;
};

// Read-write, not the controlling terminal, exclusive (TIOCEXCL), raw; the DTR line is left as
// the driver has it.
std::expected<common::UniqueFd, Error> open(const std::string& path, speed_t baud);
// Ends the exclusive use; the owner closes the descriptor.
void release(int fd);

// One read of what arrives within the time-out; a silent line is TimedOut.
std::expected<size_t, common::IoError> read(int fd, std::span<uint8_t> into, std::chrono::milliseconds timeout);
// One write, once the line takes data within the time-out.
std::expected<size_t, common::IoError> write(int fd, std::span<const uint8_t> bytes, std::chrono::milliseconds timeout);

}  // namespace sarn::serial
