#pragma once
// The console filter, built from directives such as "warn", "sarn=debug" or
// "sarn::base=off,sarn=debug,info": comma-separated, each a level or target=level.
//
// A target directive covers a record target that equals it or continues it after "::"
// ("sarn" covers "sarn" and "sarn::base", not "sarn_python"); the longest covering target
// wins, and a bare level covers every other target. When at least one directive is valid
// but none is a bare level, uncovered targets are off. When none is valid (or the text is
// empty) the caller's default level applies to every target.

#include "common/log.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace common::log {

// The most verbose level let through; Off lets nothing through.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline LevelFilter to_filter(Level level) { return static_cast<LevelFilter>(static_cast<int>(level)); }

class Filter {
public:
    // Every target at `level` and more severe.
    explicit Filter(LevelFilter level) : fallback_(level) {}

    bool enabled(Level level, std::string_view target) const {
        return static_cast<int>(level) <= static_cast<int>(level_for(target));
    }
    LevelFilter level_for(std::string_view target) const;
    // The most verbose level any target passes, for `set_max_level` when this filter is the
    // only output.
    LevelFilter max_level() const;

private:
    friend struct FilterBuilder;
    struct Directive {
        std::string target;
        LevelFilter level;
    };
    std::vector<Directive> directives_;  // longest target first
    LevelFilter fallback_;
};

struct ParsedFilter {
    Filter filter;
    // One line per skipped directive, without line end, for the caller to put on stderr:
    // ignoring invalid ZELK_LOG directive "sarn=loud": unknown level
    std::vector<std::string> notes;
};

ParsedFilter parse_filter(std::string_view directives, LevelFilter default_level);

// The filter from the ZELK_LOG environment variable; unset counts as empty.
ParsedFilter filter_from_env(LevelFilter default_level);

}  // namespace common::log
