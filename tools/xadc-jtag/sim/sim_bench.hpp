#pragma once
// The tool wired to the simulated bridge, for one run per test.

#include "mpsse_sim.hpp"
#include "xadc_tool.hpp"

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace xadc_sim {

struct ToolRun {
    std::string out;
    int status;
};

inline ToolRun run_tool(xadc_jtag::JtagLayer& layer, std::vector<std::string_view> args) {
    std::ostringstream out;
    const int status = xadc_jtag::run_xadc_jtag(args, layer, out);
    return {out.str(), status};
}

struct Bench {
    SimBus bus;
    xadc_jtag::MpsseJtagLayer layer{bus};

    TapModel& tap() { return bus.engine.tap; }
    ToolRun run(std::initializer_list<std::string_view> args) { return run_tool(layer, args); }
};

// Every register a different code, so a one-late answer or a wrong register
// number changes the printed text.
inline void load_distinct_values(TapModel& tap) {
    for (std::uint32_t address = 0; address < 64; ++address)
        tap.xadc.load(address, static_cast<std::uint16_t>(0x9000 + address * 0x110));
}

// The -x lines for load_distinct_values.
inline constexpr const char* distinct_values_lines =
    "T=10.3, 85.6, 77.3 [value, min, max] degrees Celcius\n"
    "Vccint=1.700, 2.148, 2.098 [value, min, max] Volts\n"
    "Vccaux=1.712, 2.161, 2.111 [value, min, max] Volts\n"
    "Vccbram=1.762, 2.173, 2.123 [value, min, max] Volts\n";

}  // namespace xadc_sim
