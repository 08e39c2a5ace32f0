/*
 * Implements the JTAG layer over an FtdiBus by turning each operation into MPSSE command bytes.
 * Each layer call lists the bus afresh and expands every hi-speed chip, classed by its bcdDevice,
 * into one entry per MPSSE channel, so an index refers to that fresh list. Opening matches name,
 * location and channel letter and wraps the bus's transport in an MpsseJtagDevice. On that device
 * init must run first: it checks the engine answers, sets the clock and walks the TAP to
 * Run-Test/Idle. Shifts then build a CommandBuffer, send it in one write, and when capturing, read
 * exactly the reply size it counted and reassemble the TDO bits.
 */
#include "mpsse_jtag.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace xadc_jtag {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte pins in MPSSE JTAG mode.
constexpr std::uint8_t pin_tck = 0x01;
// Bits of the low byte; bit 2 is left out of jtag_outputs, so it stays an input for TDO.
constexpr std::uint8_t pin_tdi = 0x02;
constexpr std::uint8_t pin_tms = 0x08;
constexpr std::uint8_t jtag_outputs = pin_tck | pin_tdi | pin_tms;
// GPIOL0..GPIOL3 sit on bits 4..7 of the low byte.
constexpr unsigned first_gpio_bit = 4;

// MPSSE commands; data goes out on the falling edge, TDO is sampled on the rising one, LSB first.
constexpr std::uint8_t cmd_bytes_out = 0x19;
constexpr std::uint8_t cmd_bits_out = 0x1B;
constexpr std::uint8_t cmd_bytes_in_out = 0x39;
constexpr std::uint8_t cmd_bits_in_out = 0x3B;
// For the two TMS commands, bit 7 of the data byte sets the TDI level held while TMS clocks out.
constexpr std::uint8_t cmd_tms_out = 0x4B;
constexpr std::uint8_t cmd_tms_in_out = 0x6B;
constexpr std::uint8_t cmd_set_low_byte = 0x80;
constexpr std::uint8_t cmd_loopback_off = 0x85;
constexpr std::uint8_t cmd_set_divisor = 0x86;
constexpr std::uint8_t cmd_send_immediate = 0x87;
constexpr std::uint8_t cmd_divide_by_5_off = 0x8A;
constexpr std::uint8_t cmd_three_phase_off = 0x8D;
constexpr std::uint8_t cmd_adaptive_off = 0x97;
// An opcode the engine does not know; it must answer reply_bad_command followed by this byte.
constexpr std::uint8_t cmd_bogus = 0xAA;
constexpr std::uint8_t reply_bad_command = 0xFA;

// The byte-shift length field is 16 bits holding length minus one, so one command moves at most
// 65536 bytes.
constexpr std::size_t max_bytes_per_command = 65536;
constexpr std::uint32_t max_divisor = 0xFFFF;

// TMS patterns, first clock in bit 0.
constexpr std::uint8_t tms_idle_to_shift_dr = 0b001;  // Select-DR, Capture-DR, Shift-DR
constexpr unsigned tms_idle_to_shift_dr_clocks = 3;
constexpr std::uint8_t tms_idle_to_shift_ir = 0b0011;  // Select-DR, Select-IR, Capture-IR, Shift-IR
constexpr unsigned tms_idle_to_shift_ir_clocks = 4;
// 0b011 from Shift: TMS 1 to Exit1, 1 to Update, 0 to Run-Test/Idle; the first of these clocks
// also shifts the last data bit.
constexpr std::uint8_t tms_shift_to_idle = 0b011;  // Exit1, Update, Run-Test/Idle
constexpr unsigned tms_shift_to_idle_clocks = 3;
// Clocks 1..5 with TMS 1 reach Test-Logic-Reset, clock 6 with TMS 0 lands in Run-Test/Idle.
constexpr std::uint8_t tms_reset_to_idle = 0b011111;  // five ones reach Test-Logic-Reset from anywhere
constexpr unsigned tms_reset_to_idle_clocks = 6;

// Collects one write's command bytes and counts how many reply bytes its capturing commands will
// return, so the read can be sized exactly.
class CommandBuffer {
public:
    // 1 to 7 TMS clocks; TDI held at `tdi` throughout.
    void tms(std::uint8_t pattern, unsigned clocks, bool tdi, bool capture) {
        // Length field is clocks minus one; the pattern must leave bit 7 free for the TDI level,
        // hence at most 7 clocks.
        put(capture ? cmd_tms_in_out : cmd_tms_out, static_cast<std::uint8_t>(clocks - 1),
            static_cast<std::uint8_t>(pattern | (tdi ? 0x80 : 0)));
        reply_ += capture ? 1 : 0;
    }

    void data_bytes(std::span<const std::uint8_t> data, bool capture) {
        while (!data.empty()) {
            // Splits large data, e.g. 70000 bytes become a 65536-byte command (length 0xFFFF) and
            // a 4464-byte one.
            const auto chunk = data.first(std::min(data.size(), max_bytes_per_command));
            const auto length = chunk.size() - 1;
            // Length goes low byte first, then high byte.
            put(capture ? cmd_bytes_in_out : cmd_bytes_out, static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(length >> 8));
            bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
            reply_ += capture ? chunk.size() : 0;
            data = data.subspan(chunk.size());
        }
    }

    // 1 to 7 bits from the low end of `bits`.
    void data_bits(std::uint8_t bits, unsigned count, bool capture) {
        put(capture ? cmd_bits_in_out : cmd_bits_out, static_cast<std::uint8_t>(count - 1), bits);
        reply_ += capture ? 1 : 0;
    }

    // Pushes each argument as one byte in order; wider values such as divisor >> 8 are cut to
    // their low byte.
    template <class... B>
    void put(B... b) {
        (bytes_.push_back(static_cast<std::uint8_t>(b)), ...);
    }

    const Bytes& bytes() const { return bytes_; }
    std::size_t reply_size() const { return reply_; }

private:
    Bytes bytes_;
    std::size_t reply_ = 0;
};

// Bits are counted LSB first within each byte, byte 0 first.
bool bit_at(std::span<const std::uint8_t> data, std::uint32_t index) { return (data[index / 8] >> (index % 8)) & 1; }

// Reassembles a shift's TDO bits. Bit-mode reads arrive in the top bits of
// their byte (MPSSE shifts in at bit 7), and the last data bit is the first
// of the three clocks of the TMS command that leaves Shift.
Bytes decode_reply(std::span<const std::uint8_t> reply, std::uint32_t bits) {
    Bytes in((bits + 7) / 8, 0);
    const std::uint32_t whole = (bits - 1) / 8;
    const std::uint32_t rest = (bits - 1) % 8;
    std::copy_n(reply.begin(), whole, in.begin());
    std::size_t next = whole;
    if (rest > 0) in[whole] = static_cast<std::uint8_t>(reply[next++] >> (8 - rest));
    const bool last = (reply[next] >> (8 - tms_shift_to_idle_clocks)) & 1;
    in[(bits - 1) / 8] |= static_cast<std::uint8_t>(last << ((bits - 1) % 8));
    return in;
}

// Owns the transport; low_value_ remembers the levels last driven so GPIO updates and shifts keep
// each other's pins.
class MpsseJtagDevice final : public JtagDevice {
public:
    explicit MpsseJtagDevice(std::unique_ptr<MpsseTransport> transport) : transport_(std::move(transport)) {}

    Result<void> init(std::uint32_t divisor) override {
        if (!transport_) return std::unexpected(Status::invalid_handle);
        if (divisor > max_divisor) return std::unexpected(Status::invalid_parameter);
        // Synchronising first makes sure the setup bytes below are read as commands and not as
        // stray data.
        if (auto synced = synchronise(); !synced) return synced;
        CommandBuffer setup;
        // Turns off the divide-by-5 prescaler, adaptive clocking, three-phase clocking and
        // loopback.
        setup.put(cmd_divide_by_5_off, cmd_adaptive_off, cmd_three_phase_off, cmd_loopback_off);
        setup.put(cmd_set_divisor, divisor & 0xFF, divisor >> 8);
        // TMS high before the pins become outputs, so the reset walk starts clean.
        setup.put(cmd_set_low_byte, pin_tms, jtag_outputs);
        setup.tms(tms_reset_to_idle, tms_reset_to_idle_clocks, false, false);
        if (auto sent = send(setup); !sent) return sent;
        // After the reset walk TMS was left low and TDI low, and no GPIO was made an output, so
        // the record is all zeros.
        low_value_ = 0;
        return {};
    }

    Result<std::uint32_t> clock_frequency(std::uint32_t divisor) override {
        if (!transport_) return std::unexpected(Status::invalid_handle);
        if (divisor > max_divisor) return std::unexpected(Status::invalid_parameter);
        // TCK is the base clock over 2 × (1 + divisor), e.g. divisor 4 gives a tenth of the base
        // clock; nothing is sent to the engine.
        return mpsse_base_clock_hz / (2 * (1 + divisor));
    }

    Result<void> set_clock(std::uint32_t divisor) override {
        if (!transport_) return std::unexpected(Status::invalid_handle);
        if (divisor > max_divisor) return std::unexpected(Status::invalid_parameter);
        CommandBuffer command;
        // Only the divisor is resent; clock options set by init stay as they were.
        command.put(cmd_set_divisor, divisor & 0xFF, divisor >> 8);
        return send(command);
    }

    Result<void> set_low_gpio(const LowGpioPins& pins) override {
        if (!transport_) return std::unexpected(Status::invalid_handle);
        // JTAG pin levels are kept; a GPIO that is not an output becomes an input with value 0.
        std::uint8_t value = low_value_ & jtag_outputs;
        std::uint8_t direction = jtag_outputs;
        for (unsigned i = 0; i < pins.size(); ++i) {
            if (!pins[i].output) continue;
            // E.g. pins[2] as a high output sets bit 6 (0x40) in both direction and value.
            direction |= static_cast<std::uint8_t>(1u << (first_gpio_bit + i));
            value |= static_cast<std::uint8_t>(pins[i].high ? 1u << (first_gpio_bit + i) : 0);
        }
        CommandBuffer command;
        command.put(cmd_set_low_byte, value, direction);
        if (auto sent = send(command); !sent) return sent;
        // Recorded only once the command is sent, so a failed write leaves the old levels in
        // effect for later shifts.
        low_value_ = value;
        return {};
    }

    Result<void> write(JtagRegister reg, std::uint32_t bits, std::span<const std::uint8_t> data) override {
        if (auto shifted = shift(reg, bits, data, false); !shifted) return std::unexpected(shifted.error());
        return {};
    }

    Result<Bytes> read(std::uint32_t bits) override {
        // A read shifts zeros into the data register while capturing TDO.
        const Bytes zeros((bits + 7) / 8, 0);
        return shift(JtagRegister::data, bits, zeros, true);
    }

    Result<Bytes> write_read(std::uint32_t bits, std::span<const std::uint8_t> data) override {
        return shift(JtagRegister::data, bits, data, true);
    }

    Result<void> close() override {
        if (!transport_) return std::unexpected(Status::invalid_handle);
        auto closed = transport_->close();
        transport_.reset();
        return closed;
    }

private:
    // A bogus command must come back as "bad command" and its code: proof the
    // engine is in MPSSE mode and the byte stream is aligned.
    Result<void> synchronise() {
        const std::array<std::uint8_t, 1> bogus{cmd_bogus};
        std::array<std::uint8_t, 2> answer{};
        if (auto sent = transport_->write(bogus); !sent) return sent;
        // A timeout means the engine stayed silent, reported as mpsse_sync_failed; other transport
        // errors pass through unchanged.
        if (auto received = transport_->read(answer); !received)
            return std::unexpected(received.error() == Status::read_timeout ? Status::mpsse_sync_failed
                                                                            : received.error());
        if (answer[0] != reply_bad_command || answer[1] != cmd_bogus) return std::unexpected(Status::mpsse_sync_failed);
        return {};
    }

    Result<void> send(const CommandBuffer& command) { return transport_->write(command.bytes()); }

    // From Run-Test/Idle through Shift-IR or Shift-DR and back to Run-Test/Idle.
    Result<Bytes> shift(JtagRegister reg, std::uint32_t bits, std::span<const std::uint8_t> data, bool capture) {
        if (!transport_) return std::unexpected(Status::invalid_handle);
        // Requires at least ceil(bits / 8) data bytes; e.g. 6 bits need 1 byte, 9 bits need 2.
        if (bits == 0 || data.size() < (bits + 7) / 8) return std::unexpected(Status::invalid_parameter);
        // The entry TMS command holds TDI at its current level, so it does not change before
        // Shift.
        const bool tdi = low_value_ & pin_tdi;
        CommandBuffer command;
        if (reg == JtagRegister::instruction)
            command.tms(tms_idle_to_shift_ir, tms_idle_to_shift_ir_clocks, tdi, false);
        else
            command.tms(tms_idle_to_shift_dr, tms_idle_to_shift_dr_clocks, tdi, false);
        // All but the last bit go out as whole bytes then 0..7 bits; the last bit rides on the
        // exit TMS command so Shift is left on the clock that shifts it. E.g. a 6-bit IR: no byte
        // command, 5 bits from data[0], bit 5 with TMS.
        const std::uint32_t whole = (bits - 1) / 8;
        const std::uint32_t rest = (bits - 1) % 8;
        command.data_bytes(data.first(whole), capture);
        if (rest > 0) command.data_bits(data[whole], rest, capture);
        const bool last = bit_at(data, bits - 1);
        command.tms(tms_shift_to_idle, tms_shift_to_idle_clocks, last, capture);
        // Asks the engine to flush its reply now instead of waiting for its buffer or latency
        // timer.
        if (capture) command.put(cmd_send_immediate);

        if (auto sent = send(command); !sent) return std::unexpected(sent.error());
        // TDI stays at the last bit shifted and TMS ends low in Run-Test/Idle; if the send failed,
        // the record is left unchanged.
        low_value_ = static_cast<std::uint8_t>((low_value_ & ~(pin_tdi | pin_tms)) | (last ? pin_tdi : 0));
        if (!capture) return Bytes{};
        Bytes reply(command.reply_size());
        if (auto received = transport_->read(reply); !received) return std::unexpected(received.error());
        return decode_reply(reply, bits);
    }

    std::unique_ptr<MpsseTransport> transport_;
    std::uint8_t low_value_ = 0;  // JTAG and GPIO levels last driven on the low byte
};

// ---- the hi-speed channel list -------------------------------------------

struct Channel {
    // Points into the device list of the calling layer method and is valid only while that list
    // lives.
    const FtdiUsbDevice* device;
    std::uint32_t type;  // 0: a hi-speed chip of a kind the JTAG layer does not drive
    unsigned interface;
};

struct ChipKind {
    std::uint32_t type;
    unsigned mpsse_channels;
};

std::optional<ChipKind> hi_speed_kind(std::uint16_t bcd_device) {
    // Classified by the high byte of bcdDevice; other FTDI devices give no channels at all.
    switch (bcd_device >> 8) {
        case 0x07: return ChipKind{hi_speed_ft2232h, 2};
        case 0x08: return ChipKind{hi_speed_ft4232h, 2};  // channels C and D have no MPSSE
        // Listed and counted, but type 0 makes hi_speed_device and open reject it.
        case 0x09: return ChipKind{0, 1};                 // FT232H
        default: return std::nullopt;
    }
}

std::vector<Channel> hi_speed_channels(const std::vector<FtdiUsbDevice>& devices) {
    std::vector<Channel> channels;
    for (const auto& device : devices) {
        const auto kind = hi_speed_kind(device.bcd_device);
        if (!kind) continue;
        // Channels come in bus order, interface A before B on each chip.
        for (unsigned interface = 0; interface < kind->mpsse_channels; ++interface)
            channels.push_back({&device, kind->type, interface});
    }
    return channels;
}

constexpr std::size_t name_buffer_size = 100;
constexpr std::size_t channel_buffer_size = 5;

// Mimics a NUL-terminated C buffer: a 120-byte product name in a 100-byte buffer keeps 99 bytes.
std::string fit(std::string text, std::size_t buffer_size) {
    if (text.size() >= buffer_size) text.resize(buffer_size - 1);
    return text;
}

// Interface 0 gives "A", 1 gives "B".
std::string channel_letter(unsigned interface) { return std::string(1, static_cast<char>('A' + interface)); }

}  // namespace

// Bus number in the top byte, then up to six port levels of 4 bits each from bit 20 down; e.g. bus
// 1, ports {2} gives 0x01200000. Only the low 4 bits of a port number are kept, and deeper levels
// are ignored.
std::uint32_t usb_location_id(std::uint8_t bus, std::span<const std::uint8_t> ports) {
    std::uint32_t id = static_cast<std::uint32_t>(bus) << 24;
    constexpr std::size_t max_levels = 6;
    for (std::size_t level = 0; level < ports.size() && level < max_levels; ++level)
        id |= static_cast<std::uint32_t>(ports[level] & 0x0F) << (20 - 4 * level);
    return id;
}

Result<std::uint32_t> MpsseJtagLayer::count_hi_speed_devices() {
    const auto devices = bus_.devices();
    if (!devices) return std::unexpected(devices.error());
    // Counts type-0 channels too, so some indexes below this count return device_not_found.
    return static_cast<std::uint32_t>(hi_speed_channels(*devices).size());
}

Result<HiSpeedEntry> MpsseJtagLayer::hi_speed_device(std::uint32_t index) {
    const auto devices = bus_.devices();
    if (!devices) return std::unexpected(devices.error());
    const auto channels = hi_speed_channels(*devices);
    // The index is into a list rebuilt on this call, so it assumes the bus has not changed since
    // counting.
    if (index >= channels.size() || channels[index].type == 0) return std::unexpected(Status::device_not_found);
    const Channel& channel = channels[index];
    if (!channel.device->product) return std::unexpected(channel.device->product.error());
    return HiSpeedEntry{
        .name = fit(*channel.device->product, name_buffer_size),
        .location_id = channel.device->location_id,
        .channel = fit(channel_letter(channel.interface), channel_buffer_size),
        .type = channel.type,
    };
}

Result<std::unique_ptr<JtagDevice>> MpsseJtagLayer::open_hi_speed_device(const std::string& name,
                                                                         std::uint32_t location_id,
                                                                         const std::string& channel) {
    const auto devices = bus_.devices();
    if (!devices) return std::unexpected(devices.error());
    for (const Channel& candidate : hi_speed_channels(*devices)) {
        const FtdiUsbDevice& device = *candidate.device;
        // The name is compared after the same truncation hi_speed_device applies, so a name it
        // returned matches here.
        if (candidate.type == 0 || device.location_id != location_id ||
            channel_letter(candidate.interface) != channel || !device.product ||
            fit(*device.product, name_buffer_size) != name)
            continue;
        auto transport = bus_.open(location_id, candidate.interface);
        if (!transport) return std::unexpected(transport.error());
        // The device is returned uninitialised; init must run before any clock or shift command.
        return std::make_unique<MpsseJtagDevice>(std::move(*transport));
    }
    return std::unexpected(Status::device_not_found);
}

}  // namespace xadc_jtag
