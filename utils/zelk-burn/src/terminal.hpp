#pragma once
// Standard output as the status block sees it: drawn on only when it is a terminal.

#include "common/io_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zelk_burn {

class Terminal {
public:
    // `fd` is not owned.
    explicit Terminal(int fd);
    bool is_terminal() const { return is_terminal_; }
    // The whole text with write(2); nothing is buffered, so there is nothing left to flush.
    std::expected<void, common::IoError> write(std::string_view bytes) const;

private:
    int fd_;
    bool is_terminal_;
};

// ESC [ J, the block, ESC [ lines A: the cursor ends at the start of the block's first line.
std::string redraw_sequence(std::string_view block, uint16_t lines);
// ESC [ lines B: below the block.
std::string move_below_sequence(uint16_t lines);

}  // namespace zelk_burn
