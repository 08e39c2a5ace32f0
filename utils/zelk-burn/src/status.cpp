/*
 * Reads the temperatures and controller values for one status block, formats them as text with a
 * count of its lines, and redraws the block in place on a terminal. print_status chains
 * read_status, format_status and the redraw. The line count it returns becomes the next call's
 * previous_lines, so the redraw knows how many lines to replace. A failed read comes back as an
 * error, while a failed cursor write throws FatalStop.
 */
#include "status.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelk_burn {

namespace {

// A missing sensor is left out. With both present the text reads like "XADC: 41.5 LM73: 39.0", and
// with neither it is empty.
std::string board_text(const std::map<std::string, float>& temps) {
    std::string text;
    if (auto xadc = temps.find("XADC"); xadc != temps.end()) text = fmt::format("XADC: {:2.1f}", xadc->second);
    if (auto lm73 = temps.find("LM73"); lm73 != temps.end()) {
        if (!text.empty()) text += ' ';
        text += fmt::format("LM73: {:2.1f}", lm73->second);
    }
    return text;
}

}  // namespace

StatusBlock format_status(const StatusReadings& r) {
    // {:03} pads the seconds to three digits, so 7 becomes 007.
    std::string text = fmt::format("Time: {:03} - CPU: {:02.1f} - GPU {:02.1f}", r.elapsed, r.cpu, r.gpu);
    text += fmt::format("\nGPU times: [{}]", fmt::join(r.gpu_times, ", "));
    // The time line and the GPU times line are always present; each board, the Hailo and each
    // controller entry adds more.
    uint16_t lines = 2;
    for (const auto& board : r.boards) {
        ++lines;
        text += fmt::format("\nAFE #{}: {}", static_cast<unsigned>(board.bus), board_text(board.temps));
    }
    if (r.hailo) {
        text += fmt::format("\nHailo: ts0: {:02.1f} - ts1: {:02.1f}", r.hailo->ts0, r.hailo->ts1);
        ++lines;
    }
    if (r.controller) {
        // One header line plus one line per value, so 3 values add 4 lines.
        lines += static_cast<uint16_t>(r.controller->size() + 1);
        text += "\nEmbedded Controller:";
        for (const auto& [name, value] : *r.controller) text += fmt::format("\n\t{:<16}: {:>5}", name, value);
    }
    text += '\n';
    return {std::move(text), lines};
}

sarn::Result<StatusReadings> read_status(const sarn::SystemDevices& devices, uint64_t elapsed,
                                         const std::vector<uint64_t>& gpu_times, Controller* controller) {
    StatusReadings r;
    r.elapsed = elapsed;
    auto cpu = sarn::read_hwmon_temp(devices.cpu_temp);
    if (!cpu) return sarn::fail(std::move(cpu.error()));
    r.cpu = *cpu;
    auto gpu = sarn::read_hwmon_temp(devices.gpu_temp);
    if (!gpu) return sarn::fail(std::move(gpu.error()));
    r.gpu = *gpu;
    r.gpu_times = gpu_times;
    // Board temperatures are taken as they come. Only the CPU, GPU, Hailo and controller reads can
    // end the status with an error.
    for (const auto& afe : devices.afes) r.boards.push_back({afe.pci.bus, afe.get_temps()});
    if (devices.hailo) {
        auto temps = devices.hailo->get_chip_temperature();
        if (!temps) return sarn::fail(std::move(temps.error()));
        r.hailo = *temps;
    }
    if (controller) {
        auto values = controller->read_values();
        if (!values) return sarn::fail(std::move(values.error()));
        r.controller = std::move(*values);
    }
    return r;
}

void cursor_failure(const common::IoError& error) { throw FatalStop("Failed to move cursor: " + error.debug()); }

sarn::Result<uint16_t> print_status(const sarn::SystemDevices& devices, uint64_t elapsed, uint16_t previous_lines,
                                    const std::vector<uint64_t>& gpu_times, Controller* controller,
                                    const Terminal& out) {
    auto readings = read_status(devices, elapsed, gpu_times, controller);
    if (!readings) return sarn::fail(std::move(readings.error()));
    const auto block = format_status(*readings);
    // Nothing is written for the first block or when the output is not a terminal, but the line
    // count is still returned.
    if (previous_lines != 0 && out.is_terminal()) {
        if (auto r = out.write(redraw_sequence(block.text, block.lines)); !r) cursor_failure(r.error());
    }
    return block.lines;
}

}  // namespace zelk_burn
