// What each option puts on the JTAG wire, seen from the simulated TAP.

#include "sim_bench.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using xadc_sim::Bench;
using xadc_sim::TapState;

// The option to run, the value loaded into the TAP, the expected line, and the instruction and
// length the single data scan must use.
struct IdentityCase {
    std::string_view option;
    std::uint64_t value;
    std::string out;
    std::uint8_t instruction;
    unsigned bits;
};

// Each value has distinct bytes, so any byte order other than least significant first would change
// the printed hex. -i sees only the low 32 bits, which are stored in idcode.
TEST(Identity, ValuesAreAssembledLeastSignificantByteFirst) {
    for (const auto& c :
         {IdentityCase{"-i", 0x13B7F093, "IDCODE=13B7F093\n", xadc_sim::tap_ir_idcode, 32},
          IdentityCase{"-a", 0xF0E1D2C3B4A59687ull, "FUSE_DNA=F0E1D2C3B4A59687\n", xadc_sim::tap_ir_fuse_dna, 64}}) {
        Bench bench;
        bench.tap().idcode = static_cast<std::uint32_t>(c.value);
        bench.tap().fuse_dna = c.value;
        const auto run = bench.run({c.option});
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(bench.tap().dr_scans().size(), 1u) << c.option;
        EXPECT_EQ(bench.tap().dr_scans()[0].instruction, c.instruction);
        EXPECT_EQ(bench.tap().dr_scans()[0].bits, c.bits);
    }
}

// The 64-bit value prints as all 16 hex digits with leading zeros kept.
TEST(Identity, SmallFuseDnaKeepsItsLeadingZeros) {
    Bench bench;
    bench.tap().fuse_dna = 0x00000000000000A5ull;
    EXPECT_EQ(bench.run({"1", "-a"}).out, "FUSE_DNA=00000000000000A5\n");
}

// Register values persist across runs on one bench; a register never written reads 0000.
TEST(Registers, SetThenGetReadsBackTheValue) {
    Bench bench;
    EXPECT_EQ(bench.run({"-s", "0x50", "0xA5C3"}).out, "Reg[50]=A5C3\n");
    EXPECT_EQ(bench.run({"-g", "0x50"}).out, "Reg[50]=A5C3\n");
    EXPECT_EQ(bench.run({"-g", "0x51"}).out, "Reg[51]=0000\n");
}

// The word packs data in bits 0-15, the address from bit 16 and the command from bit 26: 2<<26 |
// 0x41<<16 | 0xBEEF = 0x0841BEEF.
TEST(Registers, WriteIsOneDrpWordWithCommandAddressAndData) {
    Bench bench;
    ASSERT_EQ(bench.run({"-s", "0x41", "0xBEEF"}).status, 0);
    const auto& scans = bench.tap().dr_scans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].instruction, xadc_sim::tap_ir_xadc_drp);
    EXPECT_EQ(scans[0].bits, 32u);
    EXPECT_EQ(scans[0].shifted_in, 0x0841BEEFu);
}

// The set leaves 0x1111 pending on the DRP. Scan 1 is the read, command 1: 1<<26 | 6<<16 =
// 0x04060000. Scan 2 is a no-operation (command 0) for the same address, whose data field is the
// 0x1111 the read's shift returned. The printed 9660 comes back on that second shift.
TEST(Registers, GetIsAReadThenANoOperationCarryingTheFirstAnswer) {
    Bench bench;
    bench.tap().xadc.load(0x06, 0x9660);
    ASSERT_EQ(bench.run({"-s", "0x42", "0x1111"}).status, 0);  // the DRP echoes the write one shift later
    EXPECT_EQ(bench.run({"-g", "6"}).out, "Reg[06]=9660\n");
    const auto& scans = bench.tap().dr_scans();
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[1].shifted_in, 0x04060000u);
    EXPECT_EQ(scans[2].shifted_in, 0x00061111u);  // carries the data the read's shift brought back
}

// Reset is a DRP write of 0 to register 3, counted once by the simulated XADC. Current readings
// keep 0x8000 (1.500 V, -21.2 degrees). Minima print as 0xFFFF (2.999 V, 230.7) and maxima as 0
// (0.000 V, -273.1).
TEST(Registers, ResetClearsMinimaAndMaxima) {
    Bench bench;
    for (std::uint32_t address = 0; address < 64; ++address) bench.tap().xadc.load(address, 0x8000);
    const auto reset = bench.run({"-r"});
    EXPECT_EQ(reset.out, "Reset\n");
    EXPECT_EQ(reset.status, 0);
    ASSERT_FALSE(bench.tap().drp_commands().empty());
    EXPECT_EQ(bench.tap().drp_commands().back().command, 2u);
    EXPECT_EQ(bench.tap().drp_commands().back().address, 0x03u);
    EXPECT_EQ(bench.tap().drp_commands().back().data, 0u);
    EXPECT_EQ(bench.tap().xadc.resets(), 1u);

    // min now 0xFFFF, max 0x0000
    EXPECT_EQ(bench.run({"-x"}).out,
              "T=-21.2, 230.7, -273.1 [value, min, max] degrees Celcius\n"
              "Vccint=1.500, 2.999, 0.000 [value, min, max] Volts\n"
              "Vccaux=1.500, 2.999, 0.000 [value, min, max] Volts\n"
              "Vccbram=1.500, 2.999, 0.000 [value, min, max] Volts\n");
}

// The options that open the device and shift data, each expected to succeed on a default bench.
const std::vector<std::vector<std::string_view>> device_commands{
    {"-x"}, {"-g", "5"}, {"-s", "0x41", "1"}, {"-r"}, {"-i"}, {"-a"},
};

// At least three writes are expected for every option, and each write after the first must leave
// the TAP in Run-Test/Idle.
TEST(Wire, EveryShiftEndsInRunTestIdle) {
    for (const auto& args : device_commands) {
        Bench bench;
        ASSERT_EQ(xadc_sim::run_tool(bench.layer, args).status, 0) << args[0];
        const auto& states = bench.bus.states_after_write;
        ASSERT_GE(states.size(), 3u);
        // The first write is the synchronisation check, sent before the TAP is reset.
        for (std::size_t i = 1; i < states.size(); ++i)
            EXPECT_EQ(states[i], TapState::run_test_idle)
                << args[0] << " write " << i << " left " << xadc_sim::tap_state_name(states[i]);
    }
}

// Each option loads two 6-bit instructions: first 0x3F, the all-ones BYPASS, then its own. -x, -g
// and -r share 0x37, -i uses 0x09 and -a uses 0x32.
TEST(Wire, InstructionRegisterIsShiftedWithSixBits) {
    const std::vector<std::pair<std::vector<std::string_view>, std::vector<std::uint8_t>>> cases{
        {{"-x"}, {0x3F, 0x37}}, {{"-g", "1"}, {0x3F, 0x37}}, {{"-r"}, {0x3F, 0x37}},
        {{"-i"}, {0x3F, 0x09}}, {{"-a"}, {0x3F, 0x32}},
    };
    for (const auto& [args, instructions] : cases) {
        Bench bench;
        ASSERT_EQ(xadc_sim::run_tool(bench.layer, args).status, 0) << args[0];
        std::vector<std::uint8_t> loaded;
        for (const auto& scan : bench.tap().ir_scans()) {
            EXPECT_EQ(scan.bits, 6u) << args[0];
            loaded.push_back(scan.instruction);
        }
        EXPECT_EQ(loaded, instructions) << args[0];
    }
}

// With divide-by-5 off the base clock is 60 MHz, so TCK = 60 MHz / ((1 + 29) * 2) = 1 MHz.
TEST(Wire, ClockIsDivisor29ForOneMegahertz) {
    Bench bench;
    ASSERT_EQ(bench.run({"-i"}).status, 0);
    EXPECT_EQ(bench.bus.engine.divisor(), 29);
    EXPECT_FALSE(bench.bus.engine.divide_by_5());
    EXPECT_EQ(bench.bus.engine.tck_hz(), 1'000'000u);
}

// 0xEB sets bits 0, 1, 3 and 5-7 as outputs. The mask 0xE8 keeps TMS (bit 3) and GPIOL1-3 (bits
// 5-7), of which only bit 7 is high.
TEST(Wire, LowGpioPinsAreSetWithJtagPinsKept) {
    Bench bench;
    ASSERT_EQ(bench.run({"-g", "0"}).status, 0);
    // TCK, TDI, TMS out, TDO in; GPIOL0 in, GPIOL1..3 out.
    EXPECT_EQ(bench.bus.engine.low_direction(), 0xEB);
    // GPIOL1 and GPIOL2 low, GPIOL3 high; TMS low so the TAP stays in Run-Test/Idle.
    EXPECT_EQ(bench.bus.engine.low_value() & 0xE8, 0x80);
}

// Only -x, -i and -a close the device, once each; -g, -s and -r leave it open at exit.
TEST(Lifecycle, ReadAllAndIdentityCloseTheDeviceAndRegisterAccessDoesNot) {
    const std::vector<std::pair<std::vector<std::string_view>, unsigned>> cases{
        {{"-x"}, 1}, {{"-i"}, 1}, {{"-a"}, 1}, {{"-g", "1"}, 0}, {{"-s", "0x41", "1"}, 0}, {{"-r"}, 0},
    };
    for (const auto& [args, closes] : cases) {
        Bench bench;
        ASSERT_EQ(xadc_sim::run_tool(bench.layer, args).status, 0) << args[0];
        EXPECT_EQ(bench.bus.closes, closes) << args[0];
    }
}

// Unit 3 is the second chip's channel B entry, yet the open record holds that chip's location with
// channel index 0.
TEST(Lifecycle, UnitPicksTheListEntryAndChannelAIsOpened) {
    Bench bench;
    bench.bus.chips.push_back(
        {.product = std::string("Second Bridge"), .location_id = 0x01300000, .bcd_device = 0x0700});
    ASSERT_EQ(bench.run({"3", "-i"}).status, 0);  // entries: chip 1 A, B, chip 2 A, B
    const std::vector<xadc_sim::SimBus::Opened> expected{{0x01300000, 0}};
    EXPECT_EQ(bench.bus.opened, expected);
}

}  // namespace
