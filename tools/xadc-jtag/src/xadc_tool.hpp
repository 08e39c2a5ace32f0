#pragma once
// The xadc-jtag program body: command line, XADC and identity reads over the
// JTAG layer, and the text it prints.

#include "jtag_layer.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>

namespace xadc_jtag {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 255;

inline constexpr std::uint32_t clock_divisor = 29;  // 1 MHz TCK on a hi-speed bridge

// Instruction register of the FPGA, 6 bits.
inline constexpr std::uint32_t ir_bits = 6;
inline constexpr std::uint8_t ir_idcode = 0x09;
inline constexpr std::uint8_t ir_fuse_dna = 0x32;
inline constexpr std::uint8_t ir_xadc_drp = 0x37;
inline constexpr std::uint8_t ir_bypass = 0xFF;

// XADC DRP data-register word: command in bits 29..26, address 23..16, data 15..0.
inline constexpr std::uint32_t drp_word_bits = 32;
inline constexpr std::uint32_t drp_read = 0x04000000;
inline constexpr std::uint32_t drp_write = 0x08000000;
inline constexpr std::uint32_t drp_no_operation = 0;
inline constexpr std::uint32_t xadc_reset_register = 0x03;

constexpr std::uint32_t drp_word(std::uint32_t command, std::uint32_t address, std::uint16_t data) {
    return command | (address & 0xFFu) << 16 | data;
}

// Decimal, or hexadecimal after "0x"/"0X"; trailing characters are ignored.
// Refused when empty, not a number, or outside [min, max].
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t min, std::uint32_t max);

enum class Action { read_all, reset, get_register, set_register, idcode, fuse_dna, list, version, help };

struct Command {
    Action action = Action::help;
    std::uint32_t unit = 0;
    std::uint32_t address = 0;
    std::uint32_t value = 0;
};

// The error is the message to print.
std::expected<Command, std::string_view> parse_command_line(std::span<const std::string_view> args);

// Register value to degrees Celsius and to volts, from the upper 12 bits.
double xadc_celsius(std::uint16_t reg);
double xadc_volts(std::uint16_t reg);

using XadcImage = std::array<std::uint16_t, 64>;
// Fills the image from DRP registers 0x00..0x3F; stops at the first failed shift.
Result<void> read_xadc_image(JtagDevice& device, XadcImage& image);
void print_xadc_values(const XadcImage& image, std::ostream& out);

// Runs one command line (without the program name); returns the exit status.
int run_xadc_jtag(std::span<const std::string_view> args, JtagLayer& layer, std::ostream& out);

}  // namespace xadc_jtag
