/*
 * Parses the command line and ends at once after help, version or a usage error. Otherwise it
 * installs logging on standard error and runs the program body against the real hardware.
 */
#include "app.hpp"
#include "args.hpp"
#include "logging.hpp"
#include "sarn_platform.hpp"

#include <unistd.h>

#include <iostream>
#include <string>
#include <variant>
#include <vector>

int main(int argc, char** argv) {
    using namespace zelk_burn;
    const auto parsed = parse_args(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
    if (const auto* exit = std::get_if<Exit>(&parsed)) return exit->status;
    const auto& args = std::get<Args>(parsed);
    setup_logging(args.debug, STDERR_FILENO);
    const Terminal out(STDOUT_FILENO);
    return run(args, sarn_platform(), out, STDERR_FILENO);
}
