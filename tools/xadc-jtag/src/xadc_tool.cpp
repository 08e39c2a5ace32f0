/*
 * Runs one command line of the tool: parse_command_line turns the arguments into a Command,
 * run_xadc_jtag dispatches on its action, and each device action opens a unit through open_unit,
 * shifts JTAG instructions and data through the JtagDevice, prints its text to out and returns 0
 * or 255. XADC registers are reached through the DRP data register, where every answer belongs to
 * the shift before it, so reads run one shift behind. Failures print the layer's status text after
 * "JTAG Error Status Message is:".
 */
#include "xadc_tool.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <charconv>
#include <cmath>
#include <ostream>

namespace xadc_jtag {

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A hex digit must follow the prefix, so "0x" or "0xg" is not hex; parse_number then reads such
// text as decimal 0 and ignores the rest.
bool has_hex_prefix(std::string_view text) {
    return text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && is_hex_digit(text[2]);
}

// ---- command line --------------------------------------------------------

constexpr std::string_view too_few_arguments = "Too few arguments";
// These texts are printed verbatim and the binary tests compare some of them byte for byte, so any
// edit changes expected output.
constexpr std::string_view invalid_unit = "Invalid unit no. (must be in range 0-99))";
constexpr std::string_view invalid_argument = "Invalid argument";
constexpr std::string_view invalid_arguments = "Invalid arguments";
constexpr std::string_view invalid_get_address = "Invalid address (must be in range 0-127))";
constexpr std::string_view invalid_set_address = "Invalid address (must be in range 0-0x7F))";
constexpr std::string_view invalid_value = "Invalid value (must be in range 0-0xFFFF))";

constexpr std::uint32_t max_unit = 99;
// Addresses that -g and -s accept stop at 0x7F, below the 8-bit address field drp_word keeps.
constexpr std::uint32_t max_address = 0x7F;
constexpr std::uint32_t max_value = 0xFFFF;

std::optional<Action> action_for_letter(char letter) {
    switch (letter) {
        case 'x': return Action::read_all;
        case 'r': return Action::reset;
        case 'g': return Action::get_register;
        case 's': return Action::set_register;
        case 'i': return Action::idcode;
        case 'a': return Action::fuse_dna;
        case 'd': return Action::list;
        case 'v': return Action::version;
        case 'h': return Action::help;
        default: return std::nullopt;
    }
}

// ---- JTAG sequences ------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// Byte i goes to bits 8i..8i+7; bytes beyond sizeof(T) are ignored and missing ones read as zero,
// e.g. {0x34, 0x12} gives 0x1234.
template <class T>
T assemble_lsb_first(const Bytes& bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T) && i < bytes.size(); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
    return value;
}

// Least significant byte first, the order assemble_lsb_first undoes: 0x04010000 becomes {0x00,
// 0x00, 0x01, 0x04}.
std::array<std::uint8_t, 4> drp_bytes(std::uint32_t word) {
    return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

Result<void> load_instruction(JtagDevice& device, std::uint8_t instruction) {
    const std::array<std::uint8_t, 1> bytes{instruction};
    return device.write(JtagRegister::instruction, ir_bits, bytes);
}

// One DRP shift; the answer carries the data of the command shifted before it.
Result<std::uint16_t> drp_shift(JtagDevice& device, std::uint32_t word) {
    // write_read shifts the 32-bit word out and captures 32 bits in; only the low 16, the data
    // field, are kept.
    const auto in = device.write_read(drp_word_bits, drp_bytes(word));
    if (!in) return std::unexpected(in.error());
    return static_cast<std::uint16_t>(assemble_lsb_first<std::uint32_t>(*in) & 0xFFFF);
}

// Needs two shifts: the read command's own answer is stale, so a no-op follows and its answer is
// the requested register. The stale data rides in the no-op's data field, as read_xadc_image also
// does.
Result<std::uint16_t> read_register(JtagDevice& device, std::uint32_t address) {
    if (auto loaded = load_instruction(device, ir_xadc_drp); !loaded) return std::unexpected(loaded.error());
    const auto previous = drp_shift(device, drp_word(drp_read, address, 0));
    // A failed first shift returns its error without sending the no-op.
    if (!previous) return previous;
    return drp_shift(device, drp_word(drp_no_operation, address, *previous));
}

// A write has nothing to collect, so it is one plain data-register shift of the drp_write word.
Result<void> write_register(JtagDevice& device, std::uint32_t address, std::uint16_t value) {
    if (auto loaded = load_instruction(device, ir_xadc_drp); !loaded) return loaded;
    return device.write(JtagRegister::data, drp_word_bits, drp_bytes(drp_word(drp_write, address, value)));
}

}  // namespace

// Each answer belongs to the read before it. A failed shift ends the read, so
// a partial image is never taken for a whole one.
Result<void> read_xadc_image(JtagDevice& device, XadcImage& image) {
    if (auto loaded = load_instruction(device, ir_xadc_drp); !loaded) return loaded;
    std::uint16_t data = 0;
    // The shift sending address N brings back register N-1, so 64 read shifts plus one trailing
    // no-op fill the 64 entries, and each answer is fed into the next word's data field.
    for (std::uint32_t address = 0; address < image.size(); ++address) {
        auto answer = drp_shift(device, drp_word(drp_read, address, data));
        if (!answer) return std::unexpected(answer.error());
        data = *answer;
        // The answer to the address-0 shift belongs to whatever preceded this call, so it is
        // dropped.
        if (address > 0) image[address - 1] = data;
    }
    // Its address is image.size(), 0x40, but its answer is register 0x3F, the last one read.
    auto last = drp_shift(device, drp_word(drp_no_operation, image.size(), data));
    if (!last) return std::unexpected(last.error());
    image.back() = *last;
    return {};
}

namespace {

template <class T>
Result<T> read_identity(JtagDevice& device, std::uint8_t instruction) {
    // Loads the identity instruction, then clocks 8*sizeof(T) bits in: 32 for IDCODE, 64 for
    // FUSE_DNA, assembled least significant byte first.
    if (auto loaded = load_instruction(device, instruction); !loaded) return std::unexpected(loaded.error());
    const auto in = device.read(8 * sizeof(T));
    if (!in) return std::unexpected(in.error());
    return assemble_lsb_first<T>(*in);
}

// ---- opening a unit ------------------------------------------------------

constexpr LowGpioPins jtag_gpio_pins{{
    {.output = false, .high = false},  // GPIOL0 input
    {.output = true, .high = false},   // GPIOL1 low
    {.output = true, .high = false},   // GPIOL2 low
    {.output = true, .high = true},    // GPIOL3 high
}};

using Device = std::unique_ptr<JtagDevice>;

// Turns a unit number into a ready device: looks up that hi-speed entry, opens it, sets the clock
// and the low GPIO pins and leaves BYPASS loaded. A failed lookup always becomes device_not_found;
// later failures keep their own status, and only the open and init failures print a line of their
// own.
Result<Device> open_unit(JtagLayer& layer, std::uint32_t unit, std::ostream& out) {
    auto entry = layer.hi_speed_device(unit);
    if (!entry) return std::unexpected(Status::device_not_found);
    // Channel A is opened whatever channel the entry lists.
    entry->channel.assign(1, 'A');
    auto device = layer.open_hi_speed_device(entry->name, entry->location_id, entry->channel);
    if (!device) {
        fmt::print(out, "JTAG_OpenHiSpeedDevice command failed\n");
        return device;
    }
    JtagDevice& jtag = **device;
    if (auto initialised = jtag.init(clock_divisor); !initialised) {
        fmt::print(out, "JTAG_InitDevice command failed\n");
        return std::unexpected(initialised.error());
    }
    // Called only so a failure stops the open; the frequency value itself is not used.
    if (auto frequency = jtag.clock_frequency(clock_divisor); !frequency) return std::unexpected(frequency.error());
    if (auto clocked = jtag.set_clock(clock_divisor); !clocked) return std::unexpected(clocked.error());
    if (auto pins = jtag.set_low_gpio(jtag_gpio_pins); !pins) return std::unexpected(pins.error());
    // Each action loads its own instruction afterwards, so BYPASS is only the resting state.
    if (auto bypass = load_instruction(jtag, ir_bypass); !bypass) return std::unexpected(bypass.error());
    return device;
}

// ---- actions -------------------------------------------------------------

int report_error(JtagLayer& layer, Status status, std::ostream& out) {
    fmt::print(out, "JTAG Error Status Message is:{}\n", layer.error_text(status));
    return exit_failure;
}

int finish(JtagLayer& layer, const Result<void>& result, std::ostream& out) {
    return result ? exit_success : report_error(layer, result.error(), out);
}

// Prints the image even when the read failed: entries never reached stay zero from the
// value-initialised image, then the error line follows and the exit status is 255. The close
// result is ignored.
int read_all_values(JtagLayer& layer, const Command& command, std::ostream& out) {
    auto device = open_unit(layer, command.unit, out);
    if (!device) return report_error(layer, device.error(), out);
    XadcImage image{};
    const auto read = read_xadc_image(**device, image);
    print_xadc_values(image, out);
    (void)(*device)->close();
    return finish(layer, read, out);
}

// Address 3 with value 0x1A gives "Reg[03]=001A".
std::string register_line(std::uint32_t address, std::uint32_t value) {
    return fmt::format("Reg[{:02X}]={:04X}\n", address, value);
}

// -g, -s and -r leave the device open; it goes when the process does.
int get_register(JtagLayer& layer, const Command& command, std::ostream& out) {
    auto device = open_unit(layer, command.unit, out);
    if (!device) return report_error(layer, device.error(), out);
    const auto value = read_register(**device, command.address);
    // A failed read still prints the register line with 0000 before the error message.
    out << register_line(command.address, value.value_or(0));
    return value ? exit_success : report_error(layer, value.error(), out);
}

// -s and -r print their line whatever the write's status.
int write_and_report(JtagLayer& layer, const Command& command, std::uint32_t address, std::uint16_t value,
                     std::string_view line, std::ostream& out) {
    auto device = open_unit(layer, command.unit, out);
    if (!device) return report_error(layer, device.error(), out);
    const auto written = write_register(**device, address, value);
    out << line;
    return finish(layer, written, out);
}

int set_register(JtagLayer& layer, const Command& command, std::ostream& out) {
    // parse_command_line already limited the value to 0xFFFF, so the cast drops nothing.
    return write_and_report(layer, command, command.address, static_cast<std::uint16_t>(command.value),
                            register_line(command.address, command.value), out);
}

int reset_xadc(JtagLayer& layer, const Command& command, std::ostream& out) {
    return write_and_report(layer, command, xadc_reset_register, 0, "Reset\n", out);
}

// Closes the device before looking at the result, so both paths release it; format builds the
// whole output line from the value.
template <class T, class Format>
int print_identity(JtagLayer& layer, const Command& command, std::uint8_t instruction, Format format,
                   std::ostream& out) {
    auto device = open_unit(layer, command.unit, out);
    if (!device) return report_error(layer, device.error(), out);
    const auto value = read_identity<T>(**device, instruction);
    (void)(*device)->close();
    if (!value) return report_error(layer, value.error(), out);
    out << format(*value);
    return exit_success;
}

int list_devices(JtagLayer& layer, std::ostream& out) {
    const auto count = layer.count_hi_speed_devices();
    // The count line is printed before the check, showing 0 when counting failed.
    fmt::print(out, "Number of hi-speed devices={}\n", count.value_or(0));
    if (!count) return report_error(layer, count.error(), out);
    // With no entries there is nothing that failed.
    std::optional<Status> last_failure;
    for (std::uint32_t index = 0; index < *count; ++index) {
        const auto entry = layer.hi_speed_device(index);
        // Each index overwrites the last outcome, so a failed entry followed by a readable one
        // leaves no failure; the exit status reports only a failure at the final index.
        last_failure = entry ? std::nullopt : std::optional(entry.error());
        // Unreadable entries are skipped, not printed.
        if (!entry) continue;
        const bool known = entry->type == hi_speed_ft2232h || entry->type == hi_speed_ft4232h;
        fmt::print(out, "DeviceName[{}]={}, loc={:08X}, ch={}, Chip={}\n", index, entry->name, entry->location_id,
                   entry->channel, known ? "FT2232H" : "Unknown");
    }
    return last_failure ? report_error(layer, *last_failure, out) : exit_success;
}

void print_usage(std::ostream& out) {
    fmt::print(out,
               "Usage [unit] option .. (first unit is 0 which also the default)\n"
               "Options are:\n"
               "-x - Read important XADC values\n"
               "-r - Reset XADC\n"
               "-g addr       - Get XADC register value (hex values permitted)\n"
               "-s addr value - Set XADC register value (hex values permitted)\n"
               "-i            - Get Kintex IDCODE value\n"
               "-d            - List hi-speed FTDI devices\n"
               "-a            - Get Kintex FUSE DNA value\n"
               "-v            - Show version of utility\n"
               "-h            - This help\n");
}

}  // namespace

// A sign or space in front is refused by the digit check. Reading into 64 bits lets "4294967296"
// fail the max check, and longer strings fail with an errc. Examples: "0x7F" with max 0x7F gives
// 127, "12ab" gives 12.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t min, std::uint32_t max) {
    int base = 10;
    if (has_hex_prefix(text)) {
        text.remove_prefix(2);
        base = 16;
    } else if (text.empty() || !is_decimal_digit(text.front())) {
        return std::nullopt;
    }
    // Out-of-range digit strings are refused rather than wrapped into range.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    (void)end;
    if (error != std::errc{} || value < min || value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::expected<Command, std::string_view> parse_command_line(std::span<const std::string_view> args) {
    if (args.empty()) return std::unexpected(too_few_arguments);
    Command command;
    // A leading digit marks a unit, so "100 -x" is read as unit 100 and refused, not skipped.
    if (!args.front().empty() && is_decimal_digit(args.front().front())) {
        const auto unit = parse_number(args.front(), 0, max_unit);
        if (!unit) return std::unexpected(invalid_unit);
        command.unit = *unit;
        args = args.subspan(1);
        if (args.empty()) return std::unexpected(too_few_arguments);
    }
    const std::string_view option = args.front();
    // Only the second character counts: "-xyz" means read_all, while "-" or "x" is refused.
    const auto action = option.size() >= 2 && option[0] == '-' ? action_for_letter(option[1]) : std::nullopt;
    if (!action) return std::unexpected(invalid_argument);
    command.action = *action;
    const auto operands = args.subspan(1);

    // -g needs one operand and -s two; extra operands, and all operands of other actions, are
    // ignored.
    if (command.action == Action::get_register) {
        if (operands.empty()) return std::unexpected(invalid_arguments);
        const auto address = parse_number(operands[0], 0, max_address);
        if (!address) return std::unexpected(invalid_get_address);
        command.address = *address;
    } else if (command.action == Action::set_register) {
        if (operands.size() < 2) return std::unexpected(invalid_arguments);
        const auto address = parse_number(operands[0], 0, max_address);
        if (!address) return std::unexpected(invalid_set_address);
        const auto value = parse_number(operands[1], 0, max_value);
        if (!value) return std::unexpected(invalid_value);
        command.address = *address;
        command.value = *value;
    }
    return command;
}

// Scales the top 12 bits: reg 0x9A00 gives 2464 × 0.123040771484375 − 273.15 ≈ 30.0. fma rounds
// the multiply-add once.
double xadc_celsius(std::uint16_t reg) { return std::fma(static_cast<double>(reg >> 4), 0.123040771484375, -273.15); }

// reg 0x5550 gives 1365 × 0.000732421875 ≈ 0.9998 V; the low 4 bits are dropped.
double xadc_volts(std::uint16_t reg) { return static_cast<double>(reg >> 4) * 0.000732421875; }

void print_xadc_values(const XadcImage& image, std::ostream& out) {
    // Fixed slots by the labels here: current values at 0x00-0x02 and 0x06, minima at 0x24-0x27,
    // maxima at 0x20-0x23, printed as value, min, max.
    fmt::print(out, "T={:.1f}, {:.1f}, {:.1f} [value, min, max] degrees Celcius\n", xadc_celsius(image[0x00]),
               xadc_celsius(image[0x24]), xadc_celsius(image[0x20]));
    const auto print_supply = [&](std::string_view name, std::size_t value, std::size_t min, std::size_t max) {
        fmt::print(out, "{}={:.3f}, {:.3f}, {:.3f} [value, min, max] Volts\n", name, xadc_volts(image[value]),
                   xadc_volts(image[min]), xadc_volts(image[max]));
    };
    print_supply("Vccint", 0x01, 0x25, 0x21);
    print_supply("Vccaux", 0x02, 0x26, 0x22);
    print_supply("Vccbram", 0x06, 0x27, 0x23);
}

int run_xadc_jtag(std::span<const std::string_view> args, JtagLayer& layer, std::ostream& out) {
    // A parse error prints its message and returns 255 without touching the layer; -v and -h never
    // open a device either.
    const auto command = parse_command_line(args);
    if (!command) {
        fmt::print(out, "{}\n", command.error());
        return exit_failure;
    }
    switch (command->action) {
        case Action::read_all: return read_all_values(layer, *command, out);
        case Action::reset: return reset_xadc(layer, *command, out);
        case Action::get_register: return get_register(layer, *command, out);
        case Action::set_register: return set_register(layer, *command, out);
        case Action::idcode:
            return print_identity<std::uint32_t>(
                layer, *command, ir_idcode, [](std::uint32_t id) { return fmt::format("IDCODE={:08X}\n", id); }, out);
        case Action::fuse_dna:
            return print_identity<std::uint64_t>(
                layer, *command, ir_fuse_dna, [](std::uint64_t dna) { return fmt::format("FUSE_DNA={:016X}\n", dna); },
                out);
        case Action::list: return list_devices(layer, out);
        case Action::version: fmt::print(out, "Version 1.0\n"); return exit_success;
        case Action::help: print_usage(out); return exit_success;
    }
    // Reached only for an Action value outside the enumeration.
    return exit_failure;
}

}  // namespace xadc_jtag
