#include "terminal.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>

namespace zelk_burn {

std::expected<void, common::IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(common::IoError::last());
        }
        if (n == 0)
            return std::unexpected(common::IoError::custom(common::ErrorKind::WriteZero, "failed to write whole buffer"));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Terminal::Terminal(int fd) : fd_(fd), is_terminal_(::isatty(fd) == 1) {}

std::expected<void, common::IoError> Terminal::write(std::string_view bytes) const { return write_all(fd_, bytes); }

std::string redraw_sequence(std::string_view block, uint16_t lines) {
    return fmt::format("\x1b[J{}\x1b[{}A", block, lines);
}

std::string move_below_sequence(uint16_t lines) { return fmt::format("\x1b[{}B", lines); }

}  // namespace zelk_burn
