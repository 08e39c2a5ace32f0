// Command lines in, printed text and exit status out. Refused command lines
// must not reach the USB bus at all.

#include "sim_bench.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using xadc_jtag::parse_number;
using xadc_sim::Bench;

// Expected -h output, compared byte for byte by the Help case, which exits 0 without any USB
// access.
constexpr const char* usage =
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
    "-h            - This help\n";

// One table row: the arguments given to the tool, the exact text it must print and its exit
// status. The name field becomes the test's name.
struct CommandLineCase {
    const char* name;
    std::vector<std::string_view> args;
    std::string out;
    int status;
};

// Lets gtest print a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class RefusedCommandLine : public testing::TestWithParam<CommandLineCase> {};

// The table also holds -v and -h, which exit 0. All rows must leave the simulated bus untouched,
// so parsing and these two options finish before any device work starts.
TEST_P(RefusedCommandLine, PrintsItsMessageWithoutTouchingUsb) {
    const auto& c = GetParam();
    Bench bench;
    const auto run = xadc_sim::run_tool(bench.layer, c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, c.status);
    EXPECT_FALSE(bench.bus.touched_usb());
}

// The tool's messages, matched exactly. Get and set state the same 0-127 address bound in
// different notation.
const std::string too_few = "Too few arguments\n";
const std::string bad_unit = "Invalid unit no. (must be in range 0-99))\n";
const std::string bad_option = "Invalid argument\n";
const std::string missing = "Invalid arguments\n";
const std::string bad_get_address = "Invalid address (must be in range 0-127))\n";
const std::string bad_set_address = "Invalid address (must be in range 0-0x7F))\n";
const std::string bad_value = "Invalid value (must be in range 0-0xFFFF))\n";

// Worked cases: "99999999999999999999999" and "4294967296" are refused rather than wrapped to a
// small unit or to address 0. SetAddressCheckedFirst has both a bad address (200) and a bad value,
// and only the address message appears. "-vq" counts as -v, and "12abc" counts as unit 12.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCommandLine,
    testing::Values(CommandLineCase{"NoArguments", {}, too_few, 255}, CommandLineCase{"OnlyUnit", {"3"}, too_few, 255},
                    CommandLineCase{"Unit100", {"100", "-x"}, bad_unit, 255},
                    CommandLineCase{"UnitOverflowing", {"99999999999999999999999", "-x"}, bad_unit, 255},
                    CommandLineCase{"UnknownLetter", {"-q"}, bad_option, 255},
                    CommandLineCase{"NoDash", {"x"}, bad_option, 255},
                    CommandLineCase{"DashAlone", {"-"}, bad_option, 255},
                    CommandLineCase{"EmptyOption", {""}, bad_option, 255},
                    CommandLineCase{"UpperCaseLetter", {"-X"}, bad_option, 255},
                    CommandLineCase{"GetWithoutAddress", {"-g"}, missing, 255},
                    CommandLineCase{"SetWithoutValue", {"-s", "3"}, missing, 255},
                    CommandLineCase{"SetWithoutAnything", {"2", "-s"}, missing, 255},
                    CommandLineCase{"GetHex80", {"-g", "0x80"}, bad_get_address, 255},
                    CommandLineCase{"Get128", {"-g", "128"}, bad_get_address, 255},
                    CommandLineCase{"GetNotANumber", {"-g", "abc"}, bad_get_address, 255},
                    CommandLineCase{"GetWrapsIn32Bits", {"-g", "4294967296"}, bad_get_address, 255},
                    CommandLineCase{"GetOverflowingHex", {"-g", "0x10000000000000000"}, bad_get_address, 255},
                    CommandLineCase{"SetAddress80", {"-s", "0x80", "1"}, bad_set_address, 255},
                    CommandLineCase{"SetValue10000", {"-s", "3", "0x10000"}, bad_value, 255},
                    CommandLineCase{"SetValue65536", {"-s", "3", "65536"}, bad_value, 255},
                    CommandLineCase{"SetAddressCheckedFirst", {"-s", "200", "0x10000"}, bad_set_address, 255},
                    CommandLineCase{"Version", {"-v"}, "Version 1.0\n", 0},
                    CommandLineCase{"VersionIgnoresExtras", {"7", "-vq", "extra"}, "Version 1.0\n", 0},
                    CommandLineCase{"UnitWithTrailingText", {"12abc", "-v"}, "Version 1.0\n", 0},
                    CommandLineCase{"Help", {"-h"}, usage, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Accepted command lines that reach the device: the register they address
// shows in the printed line.
class AcceptedCommandLine : public testing::TestWithParam<CommandLineCase> {};

// Each preloaded register holds a value that echoes its address, and register 0 holds a different
// one. The printed line therefore proves which register a parsed address reached.
TEST_P(AcceptedCommandLine, ReadsOrWritesTheRegisterNamed) {
    const auto& c = GetParam();
    Bench bench;
    bench.tap().xadc.load(0x00, 0x1234);
    bench.tap().xadc.load(0x0C, 0x0C0C);
    bench.tap().xadc.load(0x1F, 0x1F1F);
    bench.tap().xadc.load(0x7F, 0x7F7F);
    const auto run = xadc_sim::run_tool(bench.layer, c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, c.status);
}

// "12abc" stops at the first non-digit and reads register 12 = 0x0C. "0xZZ" reads register 0.
// "-reset" is taken as -r. Decimal 12 written to register 3 prints as 000C.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedCommandLine,
    testing::Values(CommandLineCase{"GetHex7f", {"-g", "0x7f"}, "Reg[7F]=7F7F\n", 0},
                    CommandLineCase{"Get127", {"-g", "127"}, "Reg[7F]=7F7F\n", 0},
                    CommandLineCase{"GetUpperCaseHexPrefix", {"-g", "0X1f"}, "Reg[1F]=1F1F\n", 0},
                    CommandLineCase{"GetTrailingText", {"-g", "12abc"}, "Reg[0C]=0C0C\n", 0},
                    CommandLineCase{"GetHexWithoutDigitsIsDecimalZero", {"-g", "0xZZ"}, "Reg[00]=1234\n", 0},
                    CommandLineCase{"GetIgnoresExtras", {"0", "-g", "0x1F", "0x20"}, "Reg[1F]=1F1F\n", 0},
                    CommandLineCase{"SetHexAddress", {"-s", "0x03", "12"}, "Reg[03]=000C\n", 0},
                    CommandLineCase{"SetLargestValue", {"-s", "0x7F", "0xFFFF"}, "Reg[7F]=FFFF\n", 0},
                    CommandLineCase{"ResetLongOption", {"-reset"}, "Reset\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Separate benches give both runs the same starting state. "-xyz" must print what "-x" prints and
// still issue the full 65 DRP commands of a read-all.
TEST(CommandLine, OnlyTheSecondCharacterOfTheOptionCounts) {
    Bench plain;
    Bench longer;
    const auto x = plain.run({"-x"});
    const auto xyz = longer.run({"-xyz"});
    EXPECT_EQ(xyz.status, 0);
    EXPECT_EQ(xyz.out, x.out);
    EXPECT_EQ(longer.tap().drp_commands().size(), 65u);
}

// Command 2 is the DRP write. Exactly one command is sent, and the simulated XADC then holds
// 0xBEEF at 0x41.
TEST(CommandLine, SetWritesTheGivenValueToTheGivenRegister) {
    Bench bench;
    ASSERT_EQ(bench.run({"-s", "0x41", "0xBEEF"}).status, 0);
    ASSERT_EQ(bench.tap().drp_commands().size(), 1u);
    const auto& write = bench.tap().drp_commands().front();
    EXPECT_EQ(write.command, 2u);
    EXPECT_EQ(write.address, 0x41u);
    EXPECT_EQ(write.data, 0xBEEF);
    EXPECT_EQ(bench.tap().xadc.read(0x41), 0xBEEF);
}

// value is the expected result, or nullopt where parse_number must refuse the text; the minimum is
// always 0 in this table.
struct NumberCase {
    const char* text;
    std::uint32_t max;
    std::optional<std::uint32_t> value;
};

class NumberParser : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberParser, ReadsDecimalOrHexAndRefusesOutOfRange) {
    const auto& c = GetParam();
    // The streamed text names the failing input, since a NumberCase has no name of its own.
    EXPECT_EQ(parse_number(c.text, 0, c.max), c.value) << '"' << c.text << '"';
}

// "000123" is decimal 123, not octal. "0x" and "0xZZ" give 0 and "0x1G" gives 1, so hex digits
// stop at the first non-digit. A sign, a leading space or a bare "x" is refused. 4294967295 fits a
// 0xFFFFFFFF bound, but 4294967296, 18446744073709551616 and 0x100000000 are refused, not wrapped
// to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberParser,
    testing::Values(NumberCase{"", 99, std::nullopt}, NumberCase{"0", 99, 0}, NumberCase{"99", 99, 99},
                    NumberCase{"100", 99, std::nullopt}, NumberCase{"000123", 200, 123}, NumberCase{"12abc", 99, 12},
                    NumberCase{"0x", 99, 0}, NumberCase{"0xZZ", 99, 0}, NumberCase{"0X1f", 99, 31},
                    NumberCase{"0xfF", 0xFFFF, 255}, NumberCase{"0x1G", 99, 1}, NumberCase{"0xFFFF", 0xFFFF, 0xFFFF},
                    NumberCase{"0x10000", 0xFFFF, std::nullopt}, NumberCase{"x12", 99, std::nullopt},
                    NumberCase{"-1", 99, std::nullopt}, NumberCase{"+1", 99, std::nullopt},
                    NumberCase{" 1", 99, std::nullopt}, NumberCase{"4294967295", 0xFFFFFFFF, 0xFFFFFFFF},
                    NumberCase{"4294967296", 0xFFFFFFFF, std::nullopt},
                    NumberCase{"18446744073709551616", 0xFFFFFFFF, std::nullopt},
                    NumberCase{"0x100000000", 0xFFFFFFFF, std::nullopt}));

// The minimum is inclusive: 9 is refused against 10, while "0xA" (10) is accepted.
TEST(NumberParserRange, RefusesBelowTheMinimum) {
    EXPECT_EQ(parse_number("9", 10, 20), std::nullopt);
    EXPECT_EQ(parse_number("0xA", 10, 20), 10u);
}

}  // namespace
