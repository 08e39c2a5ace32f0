#pragma once
// The status block: temperatures, GPU run times and controller readings, redrawn in place.

#include "sarn/ec.hpp"
#include "sarn/error.hpp"
#include "sarn/hailo/hailo.hpp"
#include "sarn/system_devices.hpp"
#include "terminal.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk_burn {

// An abnormal end of the run: the program stops with status 101 and this message once the
// burn threads have been joined.
class FatalStop : public std::runtime_error {
public:
    explicit FatalStop(const std::string& message) : std::runtime_error(message) {}
};

// The embedded controller as the status block reads it.
class Controller {
public:
    virtual ~Controller() = default;
    virtual sarn::Result<sarn::EcValues> read_values() = 0;
};

struct BoardTemps {
    uint8_t bus;
    std::map<std::string, float> temps;  // "XADC" and "LM73" where readable
};

struct StatusReadings {
    uint64_t elapsed = 0;
    float cpu = 0;
    float gpu = 0;
    std::vector<uint64_t> gpu_times;
    std::vector<BoardTemps> boards;
    std::optional<sarn::ChipTemperature> hailo;
    std::optional<sarn::EcValues> controller;
};

struct StatusBlock {
    std::string text;
    uint16_t lines;  // the newlines in `text`
};

StatusBlock format_status(const StatusReadings& readings);

// Reads every sensor in the block's order; the first failed read is the result.
sarn::Result<StatusReadings> read_status(const sarn::SystemDevices& devices, uint64_t elapsed,
                                         const std::vector<uint64_t>& gpu_times, Controller* controller);

// Reads and builds the block, and redraws it when `previous_lines` is not 0 and `out` is a
// terminal. Returns the block's line count; a failed write is a FatalStop.
sarn::Result<uint16_t> print_status(const sarn::SystemDevices& devices, uint64_t elapsed, uint16_t previous_lines,
                                    const std::vector<uint64_t>& gpu_times, Controller* controller,
                                    const Terminal& out);

// The fatal stop of a failed terminal write.
[[noreturn]] void cursor_failure(const common::IoError& error);

}  // namespace zelk_burn
