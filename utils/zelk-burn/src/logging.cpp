#include "logging.hpp"

#include "common/log_outputs.hpp"
#include "terminal.hpp"

#include <memory>
#include <string>

namespace zelk_burn {

using common::log::LevelFilter;

common::log::ParsedFilter console_filter(bool debug) {
    return common::log::filter_from_env(debug ? LevelFilter::Debug : LevelFilter::Info);
}

void setup_logging(bool debug, int fd) {
    auto parsed = console_filter(debug);
    for (const auto& note : parsed.notes) {
        [[maybe_unused]] auto r = write_all(fd, note + "\n");
    }
    const auto max = parsed.filter.max_level();
    common::log::set_sink(
        std::make_shared<common::log::ConsoleSink>(fd, std::move(parsed.filter), common::log::colour_from_env()));
    common::log::set_max_level(static_cast<int>(max));
}

}  // namespace zelk_burn
