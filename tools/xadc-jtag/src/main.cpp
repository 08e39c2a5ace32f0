/*
 * Runs the XADC JTAG tool over the real USB bus and returns its status as the exit code.
 */
#include "libftdi_bus.hpp"
#include "xadc_tool.hpp"

#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // Drops the program name; argc 0 gives an empty list.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto bus = xadc_jtag::make_libftdi_bus();
    xadc_jtag::MpsseJtagLayer layer(*bus);
    const int status = xadc_jtag::run_xadc_jtag(args, layer, std::cout);
    std::cout.flush();
    return status;
}
