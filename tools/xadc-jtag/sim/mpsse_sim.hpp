#pragma once
// A simulated FT2232H for the tests: an MPSSE engine that interprets the
// command bytes, an IEEE 1149.1 TAP behind its JTAG pins with the FPGA's
// BYPASS, IDCODE, FUSE_DNA and XADC_DRP registers, the XADC register file,
// and a USB bus around it with faults that can be switched on.

#include "mpsse_jtag.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace xadc_sim {

using xadc_jtag::Result;
using xadc_jtag::Status;

enum class TapState {
    test_logic_reset,
    run_test_idle,
    select_dr,
    capture_dr,
    shift_dr,
    exit1_dr,
    pause_dr,
    exit2_dr,
    update_dr,
    select_ir,
    capture_ir,
    shift_ir,
    exit1_ir,
    pause_ir,
    exit2_ir,
    update_ir,
};

const char* tap_state_name(TapState state);

// Registers 0x00..0x3F are read-only status; a write to 0x03 resets the XADC,
// which clears the recorded maxima to 0x0000 and the minima to 0xFFFF.
class XadcRegisterFile {
public:
    std::uint16_t read(std::uint32_t address) const;
    void write(std::uint32_t address, std::uint16_t value);
    // Sets any register, status ones included, for test set-up.
    void load(std::uint32_t address, std::uint16_t value) { registers_.at(address) = value; }
    unsigned resets() const { return resets_; }

private:
    std::array<std::uint16_t, 128> registers_{};
    unsigned resets_ = 0;
};

inline constexpr std::uint8_t tap_ir_idcode = 0x09;
inline constexpr std::uint8_t tap_ir_fuse_dna = 0x32;
inline constexpr std::uint8_t tap_ir_xadc_drp = 0x37;
inline constexpr std::uint8_t tap_ir_bypass = 0x3F;
inline constexpr std::uint64_t tap_ir_capture = 0b010001;

struct IrScan {
    unsigned bits;             // clocks spent in Shift-IR
    std::uint8_t instruction;  // loaded at Update-IR
};

struct DrScan {
    std::uint8_t instruction;
    unsigned bits;             // clocks spent in Shift-DR
    std::uint64_t shifted_in;  // first 64 TDI bits, first one in bit 0
};

struct DrpCommand {
    std::uint32_t command;  // bits 29..26 of the word
    std::uint32_t address;  // bits 25..16
    std::uint16_t data;
};

class TapModel {
public:
    std::uint32_t idcode = 0x4A2B3C5D;
    std::uint64_t fuse_dna = 0x0123456789ABCDEFull;
    XadcRegisterFile xadc;

    // One rising TCK edge; returns TDO as sampled on it (1 while not shifting).
    bool clock(bool tms, bool tdi);

    TapState state() const { return state_; }
    std::uint8_t instruction() const { return instruction_; }
    const std::vector<IrScan>& ir_scans() const { return ir_scans_; }
    const std::vector<DrScan>& dr_scans() const { return dr_scans_; }
    const std::vector<DrpCommand>& drp_commands() const { return drp_commands_; }

private:
    void enter(TapState next);
    void capture_dr();
    void update_dr();

    TapState state_ = TapState::test_logic_reset;
    std::uint8_t instruction_ = tap_ir_idcode;
    std::uint64_t shift_ = 0;
    unsigned length_ = 1;
    unsigned shifted_ = 0;
    std::uint64_t shifted_in_ = 0;
    std::uint32_t drp_answer_ = 0;
    std::vector<IrScan> ir_scans_;
    std::vector<DrScan> dr_scans_;
    std::vector<DrpCommand> drp_commands_;
};

class MpsseEngine {
public:
    TapModel tap;
    bool answers_bad_commands = true;  // false: a silent engine that never synchronises

    // Interprets whole commands; a command split across writes waits for its rest.
    std::vector<std::uint8_t> process(std::span<const std::uint8_t> bytes);
    void enter_mpsse_mode();
    void leave_mpsse_mode() { mpsse_ = false; }

    std::uint8_t low_value() const { return low_value_; }
    std::uint8_t low_direction() const { return low_direction_; }
    std::uint16_t divisor() const { return divisor_; }
    bool divide_by_5() const { return divide_by_5_; }
    // TCK frequency the engine now runs at.
    std::uint32_t tck_hz() const;
    std::uint64_t tck_count() const { return tck_count_; }

private:
    std::size_t execute(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& reply);
    bool clock(bool tms, bool tdi);
    void shift_bytes(std::span<const std::uint8_t> out, bool capture, std::vector<std::uint8_t>& reply);
    void shift_bits(std::uint8_t out, unsigned count, bool capture, std::vector<std::uint8_t>& reply);
    void clock_tms(std::uint8_t pattern, unsigned count, bool capture, std::vector<std::uint8_t>& reply);

    bool mpsse_ = false;
    std::vector<std::uint8_t> pending_;
    std::uint8_t low_value_ = 0;
    std::uint8_t low_direction_ = 0;
    std::uint16_t divisor_ = 0;
    bool divide_by_5_ = true;
    std::uint64_t tck_count_ = 0;
};

struct SimFaults {
    std::optional<Status> list_status;  // listing the bus fails
    std::optional<Status> open_status;  // opening a channel fails
    // The transfer that completes the n-th data-register scan (counted from 1)
    // fails with this status; its answer is lost.
    struct TransferFailure {
        std::size_t dr_scan;
        Status status;
    };
    std::optional<TransferFailure> transfer_failure;
    // The n-th write (counted from 1) fails before it reaches the engine.
    struct WriteFailure {
        std::size_t write;
        Status status;
    };
    std::optional<WriteFailure> write_failure;
};

// One FT2232H at bus 1, port 2, unless a test puts other chips on the bus.
class SimBus final : public xadc_jtag::FtdiBus {
public:
    SimBus();

    MpsseEngine engine;
    std::vector<xadc_jtag::FtdiUsbDevice> chips;
    SimFaults faults;

    Result<std::vector<xadc_jtag::FtdiUsbDevice>> devices() override;
    Result<std::unique_ptr<xadc_jtag::MpsseTransport>> open(std::uint32_t location_id, unsigned interface) override;

    // What the tests observe besides the engine.
    unsigned list_calls = 0;
    struct Opened {
        std::uint32_t location_id;
        unsigned interface;
        bool operator==(const Opened&) const = default;
    };
    std::vector<Opened> opened;
    unsigned closes = 0;
    std::size_t writes = 0;
    std::size_t bytes_written = 0;
    std::vector<TapState> states_after_write;
    bool touched_usb() const { return list_calls > 0 || !opened.empty() || bytes_written > 0; }

private:
    class Transport;
    std::deque<std::uint8_t> to_host_;
    bool transfer_failed_ = false;
};

inline constexpr std::uint32_t sim_location_id = 0x01200000;  // bus 1, port 2

}  // namespace xadc_sim
