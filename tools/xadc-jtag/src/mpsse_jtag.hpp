#pragma once
// The JTAG layer over an FTDI MPSSE engine: hi-speed channel list from the
// USB devices on the bus, TAP walks and bit shifts as MPSSE command bytes.
// The bytes travel through an MpsseTransport, so the same encoder drives a
// real bridge (libftdi1) or the simulated engine of the tests.

#include "jtag_layer.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace xadc_jtag {

class MpsseTransport {
public:
    virtual ~MpsseTransport() = default;
    virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
    // Fills the whole buffer or fails.
    virtual Result<void> read(std::span<std::uint8_t> bytes) = 0;
    // Leaves MPSSE mode and gives the interface back.
    virtual Result<void> close() = 0;
};

// One FTDI chip on the USB bus, as its descriptors describe it.
struct FtdiUsbDevice {
    Result<std::string> product;  // product string, or why it could not be read
    std::uint32_t location_id = 0;
    std::uint16_t bcd_device = 0;  // tells the chip type
};

class FtdiBus {
public:
    virtual ~FtdiBus() = default;
    virtual Result<std::vector<FtdiUsbDevice>> devices() = 0;
    // interface: 0 for channel A, 1 for B, ...; the transport is in MPSSE mode.
    virtual Result<std::unique_ptr<MpsseTransport>> open(std::uint32_t location_id, unsigned interface) = 0;
};

// Location id: bus number in bits 31..24, then the port path one nibble per
// level from bits 23..20 down (six levels at most).
std::uint32_t usb_location_id(std::uint8_t bus, std::span<const std::uint8_t> ports);

// MPSSE clock on a hi-speed chip with the divide-by-5 off.
inline constexpr std::uint32_t mpsse_base_clock_hz = 60'000'000;

class MpsseJtagLayer final : public JtagLayer {
public:
    explicit MpsseJtagLayer(FtdiBus& bus) : bus_(bus) {}

    Result<std::uint32_t> count_hi_speed_devices() override;
    Result<HiSpeedEntry> hi_speed_device(std::uint32_t index) override;
    Result<std::unique_ptr<JtagDevice>> open_hi_speed_device(const std::string& name, std::uint32_t location_id,
                                                             const std::string& channel) override;
    std::string error_text(Status status) override { return status_text(status); }

private:
    FtdiBus& bus_;
};

}  // namespace xadc_jtag
