// The MPSSE JTAG layer on its own: bit-exact shifts of any length, the
// hi-speed channel list, and the checks on its inputs.

#include "sim_bench.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using xadc_jtag::JtagDevice;
using xadc_jtag::JtagRegister;
using xadc_jtag::Status;
using xadc_sim::Bench;

// Each test starts with channel A of the default chip opened and initialised at divisor 29. A
// failed ASSERT in SetUp keeps the test body from running.
class OpenChannel : public testing::Test {
protected:
    void SetUp() override {
        auto opened = bench.layer.open_hi_speed_device("Dual RS232-HS", xadc_sim::sim_location_id, "A");
        ASSERT_TRUE(opened);
        device = std::move(*opened);
        ASSERT_TRUE(device->init(29));
    }

    // One byte carries the 6-bit instruction. ASSERT_TRUE inside a void helper ends only the
    // helper, not the test.
    void load(std::uint8_t instruction) {
        const std::array<std::uint8_t, 1> ir{instruction};
        ASSERT_TRUE(device->write(JtagRegister::instruction, 6, ir));
    }

    Bench bench;
    // Declared after bench, so it is destroyed before bench.
    std::unique_ptr<JtagDevice> device;
};

// Combines bytes least significant first and ignores any beyond the eighth.
std::uint64_t as_number(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// Allocates (bits + 7) / 8 bytes without clearing the surplus bits of the last byte. For example,
// 9 bits of the pattern give 0x6B, 0x2A, of which only the low bit of 0x2A belongs to the shift.
std::vector<std::uint8_t> as_bytes(std::uint64_t value, std::uint32_t bits) {
    std::vector<std::uint8_t> bytes((bits + 7) / 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

// The 64 case is kept apart because shifting a 64-bit value by 64 is undefined.
std::uint64_t low_bits(std::uint64_t value, std::uint32_t bits) {
    return bits >= 64 ? value : value & ((std::uint64_t{1} << bits) - 1);
}

// Every length from 1 to 32 returns (bits + 7) / 8 bytes holding only the low bits; for example,
// 12 bits give 2 bytes with value 0x00D.
TEST_F(OpenChannel, ReadOfAnyLengthReturnsTheLowBitsOfTheRegister) {
    bench.tap().idcode = 0xC3A5F00Du;
    load(xadc_sim::tap_ir_idcode);
    for (std::uint32_t bits = 1; bits <= 32; ++bits) {
        const auto read = device->read(bits);
        ASSERT_TRUE(read) << bits;
        EXPECT_EQ(read->size(), (bits + 7) / 8) << bits;
        EXPECT_EQ(as_number(*read), low_bits(0xC3A5F00Du, bits)) << bits << " bits";
    }
}

// BYPASS is a one-bit register that captures 0: what goes in comes out one
// clock later, so every bit position of the encoder shows.
TEST_F(OpenChannel, WriteReadThroughBypassIsDelayedByOneBit) {
    // The result is the pattern's low bits moved up one place and cut back to length, so bit 0 is
    // the captured 0: 8 bits of 0x6B come back as 0xD6, and 1 bit comes back as 0. The TAP must
    // record exactly the bits sent, without the last byte's surplus, and end in Run-Test/Idle.
    load(xadc_sim::tap_ir_bypass);
    const std::uint64_t pattern = 0xB7E151628AED2A6Bull;
    for (std::uint32_t bits : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u}) {
        const auto out = as_bytes(pattern, bits);
        const auto in = device->write_read(bits, out);
        ASSERT_TRUE(in) << bits;
        EXPECT_EQ(as_number(*in), low_bits(low_bits(pattern, bits) << 1, bits)) << bits << " bits";
        EXPECT_EQ(bench.tap().dr_scans().back().bits, bits);
        EXPECT_EQ(bench.tap().dr_scans().back().shifted_in, low_bits(pattern, bits));
        EXPECT_EQ(bench.tap().state(), xadc_sim::TapState::run_test_idle);
    }
}

// A zero length, 9 bits backed by one byte, and a divisor above 0xFFFF are all refused with
// invalid_parameter. bytes_written is unchanged, showing that none reached the bus.
TEST_F(OpenChannel, RefusesEmptyOrShortShiftsWithoutSendingThem) {
    const std::size_t sent = bench.bus.bytes_written;
    const std::array<std::uint8_t, 1> one{0xFF};
    EXPECT_EQ(device->write(JtagRegister::data, 0, one).error(), Status::invalid_parameter);
    EXPECT_EQ(device->write(JtagRegister::data, 9, one).error(), Status::invalid_parameter);
    EXPECT_EQ(device->write_read(9, one).error(), Status::invalid_parameter);
    EXPECT_EQ(device->read(0).error(), Status::invalid_parameter);
    EXPECT_EQ(device->set_clock(0x10000).error(), Status::invalid_parameter);
    EXPECT_EQ(bench.bus.bytes_written, sent);
}

// TCK = 30 MHz / (divisor + 1): 29 gives 1 MHz, 0 gives 30 MHz, and 0xFFFF gives 30 000 000 / 65
// 536, which comes out as 457.
TEST_F(OpenChannel, ClockFrequencyFollowsTheDivisor) {
    EXPECT_EQ(device->clock_frequency(29), 1'000'000u);
    EXPECT_EQ(device->clock_frequency(0), 30'000'000u);
    EXPECT_EQ(device->clock_frequency(0xFFFF), 457u);
}

// After close every call returns invalid_handle, and a second close does not reach the bus again.
TEST_F(OpenChannel, ClosedDeviceRefusesEveryOperation) {
    ASSERT_TRUE(device->close());
    EXPECT_EQ(bench.bus.closes, 1u);
    EXPECT_EQ(device->close().error(), Status::invalid_handle);
    EXPECT_EQ(device->read(8).error(), Status::invalid_handle);
    EXPECT_EQ(device->init(29).error(), Status::invalid_handle);
    EXPECT_EQ(bench.bus.closes, 1u);
}

// The failed synchronisation stops init before any TCK pulse is driven.
TEST(Init, SilentEngineFailsSynchronisation) {
    Bench bench;
    bench.bus.engine.answers_bad_commands = false;
    auto device = bench.layer.open_hi_speed_device("Dual RS232-HS", xadc_sim::sim_location_id, "A");
    ASSERT_TRUE(device);
    EXPECT_EQ((*device)->init(29).error(), Status::mpsse_sync_failed);
    EXPECT_EQ(bench.bus.engine.tck_count(), 0u);
}

// After init the simulated TAP sits in Run-Test/Idle holding the IDCODE instruction.
TEST(Init, ResetsTheTapIntoRunTestIdle) {
    Bench bench;
    auto device = bench.layer.open_hi_speed_device("Dual RS232-HS", xadc_sim::sim_location_id, "A");
    ASSERT_TRUE(device);
    ASSERT_TRUE((*device)->init(29));
    EXPECT_EQ(bench.tap().state(), xadc_sim::TapState::run_test_idle);
    EXPECT_EQ(bench.tap().instruction(), xadc_sim::tap_ir_idcode);
}

// The bus fills the top byte, and each port of the path takes one nibble after it. Bus 3 with
// ports 1, 4, 2 gives 0x03142000. With seven ports only the first six fit, giving 0xFE123456.
TEST(LocationId, PacksBusAndPortPath) {
    const std::array<std::uint8_t, 1> one{2};
    const std::array<std::uint8_t, 3> three{1, 4, 2};
    const std::array<std::uint8_t, 7> seven{1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(xadc_jtag::usb_location_id(1, one), 0x01200000u);
    EXPECT_EQ(xadc_jtag::usb_location_id(3, three), 0x03142000u);
    EXPECT_EQ(xadc_jtag::usb_location_id(0xFE, seven), 0xFE123456u);
}

// The list holds the MPSSE channels of hi-speed chips only.
TEST(ChannelList, EntriesFollowTheChipTypes) {
    Bench bench;
    // The quad (0x0800) gives entries 0-1, the FT232R (0x0600) none, the single (0x0900) entry 2,
    // the unreadable chip entries 3-4 and the long-named one entries 5-6. That makes seven in all,
    // so index 7 is past the end.
    bench.bus.chips = {
        {.product = std::string("Quad RS232-HS"), .location_id = 0x02100000, .bcd_device = 0x0800},
        {.product = std::string("FT232R USB UART"), .location_id = 0x02200000, .bcd_device = 0x0600},
        {.product = std::string("Single RS232-HS"), .location_id = 0x02300000, .bcd_device = 0x0900},
        {.product = std::unexpected(Status::device_not_opened), .location_id = 0x02400000, .bcd_device = 0x0700},
        {.product = std::string(120, 'n'), .location_id = 0x02500000, .bcd_device = 0x0700},
    };
    auto& layer = bench.layer;
    ASSERT_EQ(layer.count_hi_speed_devices(), 7u);

    const auto quad_b = layer.hi_speed_device(1);
    ASSERT_TRUE(quad_b);
    EXPECT_EQ(quad_b->name, "Quad RS232-HS");
    EXPECT_EQ(quad_b->location_id, 0x02100000u);
    EXPECT_EQ(quad_b->channel, "B");
    EXPECT_EQ(quad_b->type, xadc_jtag::hi_speed_ft4232h);

    EXPECT_EQ(layer.hi_speed_device(2).error(), Status::device_not_found);   // FT232H: another kind
    EXPECT_EQ(layer.hi_speed_device(3).error(), Status::device_not_opened);  // strings unreadable
    EXPECT_EQ(layer.hi_speed_device(5)->name, std::string(99, 'n'));         // 100-byte buffer
    EXPECT_EQ(layer.hi_speed_device(6)->type, xadc_jtag::hi_speed_ft2232h);
    EXPECT_EQ(layer.hi_speed_device(7).error(), Status::device_not_found);
}

// Name, location and channel must all match a listed entry, and the mismatches open nothing.
// Channel B is recorded as index 1.
TEST(ChannelList, OpenNeedsNameLocationAndChannelOfAListedEntry) {
    Bench bench;
    auto& layer = bench.layer;
    EXPECT_EQ(layer.open_hi_speed_device("Other", xadc_sim::sim_location_id, "A").error(), Status::device_not_found);
    EXPECT_EQ(layer.open_hi_speed_device("Dual RS232-HS", 0x01300000, "A").error(), Status::device_not_found);
    EXPECT_EQ(layer.open_hi_speed_device("Dual RS232-HS", xadc_sim::sim_location_id, "C").error(),
              Status::device_not_found);
    EXPECT_TRUE(bench.bus.opened.empty());
    EXPECT_TRUE(layer.open_hi_speed_device("Dual RS232-HS", xadc_sim::sim_location_id, "B"));
    const std::vector<xadc_sim::SimBus::Opened> expected{{xadc_sim::sim_location_id, 1}};
    EXPECT_EQ(bench.bus.opened, expected);
}

TEST(StatusText, KnownAndUnknownStatuses) {
    EXPECT_EQ(xadc_jtag::status_text(Status::device_not_found), "Device not found.");
    // An unknown status prints its number.
    EXPECT_EQ(xadc_jtag::status_text(static_cast<Status>(77)), "Unknown status 77.");
}

}  // namespace
