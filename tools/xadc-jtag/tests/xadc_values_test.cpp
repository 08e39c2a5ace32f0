// The four -x lines: codes to degrees and volts, and which register lands in
// which column.

#include "sim_bench.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using xadc_jtag::XadcImage;
using xadc_sim::Bench;

// Captures what print_xadc_values writes, so each test compares the whole text at once.
std::string printed(const XadcImage& image) {
    std::ostringstream out;
    xadc_jtag::print_xadc_values(image, out);
    return out.str();
}

struct ConversionCase {
    std::uint16_t reg;
    const char* celsius;
    const char* volts;
};

class Conversion : public testing::TestWithParam<ConversionCase> {};

// fill puts the same code in every register, so the value, minimum and maximum columns of each
// line all show the same number.
TEST_P(Conversion, PrintsDegreesAndVoltsOfTheUpperTwelveBits) {
    const auto& c = GetParam();
    XadcImage image;
    image.fill(c.reg);
    const std::string t = c.celsius;
    const std::string v = c.volts;
    const std::string supply = v + ", " + v + ", " + v + " [value, min, max] Volts\n";
    EXPECT_EQ(printed(image), "T=" + t + ", " + t + ", " + t + " [value, min, max] degrees Celcius\n" +
                                  "Vccint=" + supply + "Vccaux=" + supply + "Vccbram=" + supply);
}

// Only the upper twelve bits count. 0x8000 is code 2048, which gives 2048*3/4096 = 1.500 V and
// 2048*0.123040771484375-273.15 ≈ -21.2 °C. 0xFFF0 is code 4095, which gives 2.999 V and 230.7 °C.
INSTANTIATE_TEST_SUITE_P(Table, Conversion,
                         testing::Values(ConversionCase{0x0000, "-273.1", "0.000"},
                                         ConversionCase{0x000F, "-273.1", "0.000"},  // low bits ignored
                                         ConversionCase{0xFFF0, "230.7", "2.999"},
                                         ConversionCase{0xFFFF, "230.7", "2.999"},
                                         ConversionCase{0x8000, "-21.2", "1.500"},
                                         ConversionCase{0x9D00, "35.9", "1.840"}));

// 0x0010 is code 1, so each result is exactly one step: 0.123040771484375 degrees above -273.15,
// and 3/4096 volts.
TEST(ConversionFormula, IsOneFusedMultiplyAdd) {
    EXPECT_DOUBLE_EQ(xadc_jtag::xadc_celsius(0x0010), 0.123040771484375 - 273.15);
    EXPECT_DOUBLE_EQ(xadc_jtag::xadc_volts(0x0010), 3.0 / 4096);
}

// The whole program runs with -x against a simulated bench whose registers hold distinct values,
// which exposes any column that reads the wrong register.
TEST(ReadAll, PrintsValueMinimumAndMaximumOfEachSensor) {
    Bench bench;
    xadc_sim::load_distinct_values(bench.tap());
    const auto run = bench.run({"-x"});
    EXPECT_EQ(run.out, xadc_sim::distinct_values_lines);
    EXPECT_EQ(run.status, 0);
}

TEST(ReadAll, FillsTheWholeImageInOrder) {
    Bench bench;
    xadc_sim::load_distinct_values(bench.tap());
    auto device = bench.layer.open_hi_speed_device("Dual RS232-HS", xadc_sim::sim_location_id, "A");
    ASSERT_TRUE(device);
    ASSERT_TRUE((*device)->init(29));
    XadcImage image{};
    // Every register must match the simulation, so no address is skipped, repeated or shifted.
    ASSERT_TRUE(xadc_jtag::read_xadc_image(**device, image));
    for (std::uint32_t address = 0; address < 64; ++address)
        EXPECT_EQ(image[address], bench.tap().xadc.read(address)) << "register " << address;

    // 64 reads in address order, then one no-operation to fetch the last answer.
    const auto& commands = bench.tap().drp_commands();
    ASSERT_EQ(commands.size(), 65u);
    for (std::uint32_t address = 0; address < 64; ++address) {
        EXPECT_EQ(commands[address].command, 1u);
        EXPECT_EQ(commands[address].address, address);
    }
    // The final no-operation carries address 0x40, one past the last register, 63.
    EXPECT_EQ(commands.back().command, 0u);
    EXPECT_EQ(commands.back().address, 0x40u);
}

}  // namespace
