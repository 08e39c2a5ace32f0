#include "args.hpp"

#include "sarn/pci.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace zelk_burn {

sarn::BurnOptions burn_options(const Args& args) {
    return sarn::BurnOptions{
        .camera = !args.no_cam,
        .cpu = !args.no_cpu,
        .dmesg = true,
        .gpu = !args.no_gpu,
        .hailo = !args.no_hailo,
    };
}

namespace {

// CLI11's own integer conversion takes "0x10", "-5" (wrapped) and "1e3"; the run time is a
// plain decimal count of seconds: an optional '+' and digits within 64 bits, "010" being 10.
std::string check_time(const std::string& text) {
    if (sarn::parse_decimal<uint64_t>(text)) return {};
    return "invalid value '" + text + "': not an unsigned 64-bit decimal number";
}

// A flag takes no value. CLI11 splits "--name=value" itself and, with overrides disabled,
// still lets through the values it cannot tell from none: "" and "{}" (as if no "=" had been
// written) and the flag's own "true". So any "=" on a flag is refused before it parses.
// Everything after "--" is positional, which CLI11 refuses on its own.
void refuse_flag_values(const CLI::App& app, const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (word == "--") return;
        std::string name, value;
        if (word.find('=') == std::string::npos || !CLI::detail::split_long(word, name, value)) continue;
        const CLI::Option* option = app.get_option_no_throw("--" + name);
        if (option && option->get_items_expected_max() == 0)
            throw CLI::ArgumentMismatch("--" + name + ": a flag takes no value, got '" + word + "'");
    }
}

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    Args args;
    std::string time_text = std::to_string(kDefaultTime);

    CLI::App app{"", "zelk-burn"};
    app.set_version_flag("-V,--version", std::string("zelk-burn ") + kVersion);
    app.add_option("-t,--time", time_text, "Number of seconds to run")
        ->type_name("TIME")
        ->default_str(std::to_string(kDefaultTime))
        ->check(CLI::Validator(check_time, "", "decimal"));
    app.add_flag("--no-cam", args.no_cam, "Don't start camera stream")->disable_flag_override();
    app.add_flag("--no-cpu", args.no_cpu, "Don't stress the the CPU")->disable_flag_override();
    app.add_flag("--no-gpu", args.no_gpu, "Don't stress the the GPU")->disable_flag_override();
    app.add_flag("--no-hailo", args.no_hailo, "Don't attempt to run stress test for the Hailo")
        ->disable_flag_override();
    app.add_flag("--embedded-controller", args.embedded_controller,
                 "Show information from the embedded controller (EC)")
        ->disable_flag_override();
    app.add_flag("-d,--debug", args.debug,
                 "Enable debug prints. Use the `ZELK_LOG` environment variable for more precise control")
        ->disable_flag_override();

    // CLI11 wants the arguments after the program name, last one first.
    std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    try {
        refuse_flag_values(app, rest);
        std::reverse(rest.begin(), rest.end());
        app.parse(rest);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e, out, err);
        return Exit{status == 0 ? 0 : 2};
    }
    args.time = *sarn::parse_decimal<uint64_t>(time_text);
    return args;
}

}  // namespace zelk_burn
