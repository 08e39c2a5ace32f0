#pragma once
// Log records of the program and the libraries go to the console output on standard error.

#include "common/log_filter.hpp"

namespace zelk_burn {

inline constexpr const char* kTarget = "zelk_burn";

// The console filter: ZELK_LOG's directives when it holds a valid one, else debug with
// --debug and info without.
common::log::ParsedFilter console_filter(bool debug);

// Installs the console output on `fd` with that filter and colour from NO_COLOR; skipped
// directives are noted on `fd` first.
void setup_logging(bool debug, int fd);

}  // namespace zelk_burn
