/*
 * Sends text to a descriptor with no buffering and builds the escape sequences that draw the
 * status block in place and then move the cursor below it.
 */
#include "terminal.hpp"

#include "common/write_all.hpp"

#include <fmt/format.h>

#include <unistd.h>

namespace zelk_burn {

// Any isatty result other than 1, an error included, counts as not a terminal.
Terminal::Terminal(int fd) : fd_(fd), is_terminal_(::isatty(fd) == 1) {}

std::expected<void, common::IoError> Terminal::write(std::string_view bytes) const {
    return common::write_all(fd_, bytes);
}

std::string redraw_sequence(std::string_view block, uint16_t lines) {
    return fmt::format("\x1b[J{}\x1b[{}A", block, lines);
}

std::string move_below_sequence(uint16_t lines) { return fmt::format("\x1b[{}B", lines); }

}  // namespace zelk_burn
