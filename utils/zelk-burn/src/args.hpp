#pragma once
// The command line of zelk-burn.

#include "sarn/burn.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace zelk_burn {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr uint64_t kDefaultTime = 1800;

struct Args {
    uint64_t time = kDefaultTime;
    bool no_cam = false;
    bool no_cpu = false;
    bool no_gpu = false;
    bool no_hailo = false;
    bool embedded_controller = false;
    bool debug = false;

    bool operator==(const Args&) const = default;
};

// The kernel-log watch always runs; there is no option for it.
sarn::BurnOptions burn_options(const Args& args);

// Parsed arguments, or the status to end with at once: 0 after help or version (written to
// `out`), 2 after a usage error (written to `err`).
struct Exit {
    int status;
};
using ParseOutcome = std::variant<Args, Exit>;

// `argv` holds the program name first.
ParseOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace zelk_burn
