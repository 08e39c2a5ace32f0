#pragma once
// The JTAG layer the tool talks to: hi-speed channel list, open, and MPSSE
// JTAG shifts. Every operation reports a Status; 0 is success.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace xadc_jtag {

enum class Status : std::uint32_t {
    ok = 0,
    invalid_handle = 1,
    device_not_found = 2,
    device_not_opened = 3,
    io_error = 4,
    insufficient_resources = 5,
    invalid_parameter = 6,
    usb_start_failed = 7,
    mpsse_sync_failed = 8,
    read_timeout = 9,
};

template <class T>
using Result = std::expected<T, Status>;

// The layer's English text for a status, cut to what a 100-byte buffer holds.
std::string status_text(Status status);

// Hi-speed chip types as the channel list reports them.
inline constexpr std::uint32_t hi_speed_ft2232h = 1;
inline constexpr std::uint32_t hi_speed_ft4232h = 2;

struct HiSpeedEntry {
    std::string name;  // at most 99 bytes (100-byte buffer)
    std::uint32_t location_id = 0;
    std::string channel;  // at most 4 bytes (5-byte buffer)
    std::uint32_t type = 0;
};

enum class JtagRegister { instruction, data };

struct GpioPin {
    bool output = false;
    bool high = false;
};
using LowGpioPins = std::array<GpioPin, 4>;  // GPIOL0 .. GPIOL3

// An open channel. Every shift starts and ends in Run-Test/Idle.
class JtagDevice {
public:
    virtual ~JtagDevice() = default;
    virtual Result<void> init(std::uint32_t clock_divisor) = 0;
    virtual Result<std::uint32_t> clock_frequency(std::uint32_t clock_divisor) = 0;
    virtual Result<void> set_clock(std::uint32_t clock_divisor) = 0;
    virtual Result<void> set_low_gpio(const LowGpioPins& pins) = 0;
    virtual Result<void> write(JtagRegister reg, std::uint32_t bits, std::span<const std::uint8_t> data) = 0;
    // Bytes come back least significant first, as shifted out of TDO.
    virtual Result<std::vector<std::uint8_t>> read(std::uint32_t bits) = 0;
    virtual Result<std::vector<std::uint8_t>> write_read(std::uint32_t bits, std::span<const std::uint8_t> data) = 0;
    virtual Result<void> close() = 0;
};

class JtagLayer {
public:
    virtual ~JtagLayer() = default;
    virtual Result<std::uint32_t> count_hi_speed_devices() = 0;
    virtual Result<HiSpeedEntry> hi_speed_device(std::uint32_t index) = 0;
    virtual Result<std::unique_ptr<JtagDevice>> open_hi_speed_device(const std::string& name, std::uint32_t location_id,
                                                                     const std::string& channel) = 0;
    virtual std::string error_text(Status status) = 0;
};

}  // namespace xadc_jtag
