/*
 * Builds the console log filter, with a level fallback, and installs the console output on the
 * given descriptor.
 */
#include "logging.hpp"

#include "common/log_outputs.hpp"

namespace zelk_burn {

using common::log::LevelFilter;

common::log::ParsedFilter console_filter(bool debug) {
    return common::log::filter_from_env(debug ? LevelFilter::Debug : LevelFilter::Info);
}

void setup_logging(bool debug, int fd) {
    common::log::install_outputs(common::log::console_output(fd, console_filter(debug)));
}

}  // namespace zelk_burn
