/*
 * Simulates an FTDI chip in MPSSE mode driving a JTAG TAP whose DRP instruction reaches an XADC
 * register file. Bytes a host writes through SimBus::Transport::write go to MpsseEngine::process,
 * which buffers them and cuts them into whole commands. Each command is executed by clocking bits
 * into TapModel::clock, whose state machine shifts IR and DR and acts on Update-DR. Replies queue
 * in the bus's to_host_ for Transport::read. SimBus::open must come first: it clears that queue
 * and puts the engine in MPSSE mode. The bus also counts calls, records scans and can inject
 * configured faults.
 */
#include "mpsse_sim.hpp"

#include <algorithm>

namespace xadc_sim {

using xadc_jtag::FtdiUsbDevice;
using xadc_jtag::MpsseTransport;

// ---- XADC register file --------------------------------------------------

namespace {

// Registers below 0x40 cannot be written, except that writing 0x03 triggers the reset below.
constexpr std::uint32_t xadc_status_end = 0x40;
constexpr std::uint32_t xadc_reset_address = 0x03;
constexpr std::array<std::uint32_t, 7> xadc_maxima{0x20, 0x21, 0x22, 0x23, 0x28, 0x29, 0x2A};
constexpr std::array<std::uint32_t, 7> xadc_minima{0x24, 0x25, 0x26, 0x27, 0x2C, 0x2D, 0x2E};

}  // namespace

// An address past the register array reads as 0 rather than failing.
std::uint16_t XadcRegisterFile::read(std::uint32_t address) const {
    return address < registers_.size() ? registers_[address] : 0;
}

// A write to 0x03 never stores its value: it counts a reset, sets the listed maxima to 0x0000 and
// the minima to 0xFFFF.
void XadcRegisterFile::write(std::uint32_t address, std::uint16_t value) {
    if (address == xadc_reset_address) {
        ++resets_;
        for (auto max : xadc_maxima) registers_[max] = 0x0000;
        for (auto min : xadc_minima) registers_[min] = 0xFFFF;
        return;
    }
    if (address >= xadc_status_end && address < registers_.size()) registers_[address] = value;
}

// ---- TAP -----------------------------------------------------------------

const char* tap_state_name(TapState state) {
    // Indexed by the enum's value, so the order must follow TapState's declaration.
    static constexpr std::array names{
        "Test-Logic-Reset", "Run-Test/Idle", "Select-DR-Scan", "Capture-DR",     "Shift-DR",   "Exit1-DR",
        "Pause-DR",         "Exit2-DR",      "Update-DR",      "Select-IR-Scan", "Capture-IR", "Shift-IR",
        "Exit1-IR",         "Pause-IR",      "Exit2-IR",       "Update-IR",
    };
    return names[static_cast<std::size_t>(state)];
}

namespace {

// The JTAG TAP transitions: five TMS-high clocks reach Test-Logic-Reset from any state, e.g.
// Shift-DR, Exit1-DR, Update-DR, Select-DR, Select-IR, Test-Logic-Reset.
TapState next_state(TapState state, bool tms) {
    using enum TapState;
    switch (state) {
        case test_logic_reset: return tms ? test_logic_reset : run_test_idle;
        case run_test_idle: return tms ? select_dr : run_test_idle;
        case select_dr: return tms ? select_ir : capture_dr;
        case capture_dr: return tms ? exit1_dr : shift_dr;
        case shift_dr: return tms ? exit1_dr : shift_dr;
        case exit1_dr: return tms ? update_dr : pause_dr;
        case pause_dr: return tms ? exit2_dr : pause_dr;
        case exit2_dr: return tms ? update_dr : shift_dr;
        case update_dr: return tms ? select_dr : run_test_idle;
        case select_ir: return tms ? test_logic_reset : capture_ir;
        case capture_ir: return tms ? exit1_ir : shift_ir;
        case shift_ir: return tms ? exit1_ir : shift_ir;
        case exit1_ir: return tms ? update_ir : pause_ir;
        case pause_ir: return tms ? exit2_ir : pause_ir;
        case exit2_ir: return tms ? update_ir : shift_ir;
        case update_ir: return tms ? select_dr : run_test_idle;
    }
    return test_logic_reset;
}

}  // namespace

// TDO reads 1 outside the shift states. In a shift state the bit leaves at bit 0 and TDI enters at
// bit length_-1: with length_ 6 and shift_ 0b000001, TDI 1 gives TDO 1 and shift_ 0b100000. The
// first 64 TDI bits are also kept in shifted_in_. Shifting comes before the transition, so the bit
// clocked with TMS high on leaving Shift is still shifted.
bool TapModel::clock(bool tms, bool tdi) {
    bool tdo = true;
    if (state_ == TapState::shift_dr || state_ == TapState::shift_ir) {
        tdo = shift_ & 1;
        shift_ = (shift_ >> 1) | (static_cast<std::uint64_t>(tdi) << (length_ - 1));
        if (shifted_ < 64) shifted_in_ |= static_cast<std::uint64_t>(tdi) << shifted_;
        ++shifted_;
    }
    enter(next_state(state_, tms));
    return tdo;
}

void TapModel::enter(TapState next) {
    state_ = next;
    switch (next) {
        case TapState::test_logic_reset: instruction_ = tap_ir_idcode; break;
        case TapState::capture_ir:
            // IR is 6 bits long; capture resets the bit counters for the scan record made at
            // Update-IR.
            shift_ = tap_ir_capture;
            length_ = 6;
            shifted_ = 0;
            shifted_in_ = 0;
            break;
        case TapState::update_ir:
            // Instruction is the low 6 bits shifted in; each IR update is logged with its bit
            // count.
            instruction_ = static_cast<std::uint8_t>(shift_ & 0x3F);
            ir_scans_.push_back({shifted_, instruction_});
            break;
        case TapState::capture_dr: capture_dr(); break;
        case TapState::update_dr: update_dr(); break;
        default: break;
    }
}

// Loads the register the current instruction selects; any other instruction acts as a 1-bit bypass
// loaded with 0.
void TapModel::capture_dr() {
    shifted_ = 0;
    shifted_in_ = 0;
    switch (instruction_) {
        case tap_ir_idcode:
            shift_ = idcode;
            length_ = 32;
            break;
        case tap_ir_fuse_dna:
            shift_ = fuse_dna;
            length_ = 64;
            break;
        case tap_ir_xadc_drp:
            shift_ = drp_answer_;
            length_ = 32;
            break;
        default:
            shift_ = 0;
            length_ = 1;
            break;  // BYPASS for everything else
    }
}

// The DRP answers one shift late: a command's result is what the next
// Capture-DR loads.
void TapModel::update_dr() {
    // Every DR update is logged, DRP or not.
    dr_scans_.push_back({instruction_, shifted_, shifted_in_});
    if (instruction_ != tap_ir_xadc_drp) return;
    const auto word = static_cast<std::uint32_t>(shift_);
    // Command in bits 26-29, address in bits 16-25, data in bits 0-15: word 0x04050000 is command
    // 1 (read), address 0x005, data 0.
    const DrpCommand command{(word >> 26) & 0xF, (word >> 16) & 0x3FF, static_cast<std::uint16_t>(word)};
    drp_commands_.push_back(command);
    const std::uint32_t header = word & 0xFFFF0000u;
    switch (command.command) {
        // A read answer keeps the command's upper 16 bits, with the register value below them.
        case 1: drp_answer_ = header | xadc.read(command.address); break;
        case 2:
            xadc.write(command.address, command.data);
            drp_answer_ = word;
            break;  // echoes the write
        // Any other command leaves 0 for the next capture.
        default: drp_answer_ = 0; break;
    }
}

// ---- MPSSE engine --------------------------------------------------------

namespace {

// Bits of the low pin byte. TDO is not modelled as a pin.
constexpr std::uint8_t pin_tck = 0x01;
constexpr std::uint8_t pin_tdi = 0x02;
constexpr std::uint8_t pin_tms = 0x08;
constexpr std::uint8_t jtag_drive = pin_tck | pin_tdi | pin_tms;

// Length of the command starting at `command`, or 0 while it is incomplete.
std::size_t command_length(std::span<const std::uint8_t> command) {
    switch (command[0]) {
        case 0x19:
        // The two bytes after the opcode give n, for n+1 payload bytes, and the length is unknown
        // until they arrive: 0x19 0x01 0x00 makes a 5-byte command. Opcodes not listed count as
        // one byte.
        case 0x39: return command.size() < 3 ? 0 : 3 + (command[1] | command[2] << 8) + 1;
        case 0x28:
        case 0x1B:
        case 0x3B:
        case 0x4B:
        case 0x6B:
        case 0x80:
        case 0x82:
        case 0x86: return 3;
        case 0x2A: return 2;
        default: return 1;
    }
}

}  // namespace

// The low pins start as inputs with value 0, so no TCK reaches the TAP until an 0x80 command makes
// the JTAG pins outputs. divisor_ is kept.
void MpsseEngine::enter_mpsse_mode() {
    mpsse_ = true;
    pending_.clear();
    low_direction_ = 0;
    low_value_ = 0;
    divide_by_5_ = true;
}

// TCK is base / (2 * (divisor+1)): with divide-by-5 and divisor 5, 12 MHz / 12 = 1 MHz; without it
// and divisor 0, 60 MHz / 2 = 30 MHz.
std::uint32_t MpsseEngine::tck_hz() const {
    const std::uint32_t base = divide_by_5_ ? 12'000'000 : 60'000'000;
    return base / (2 * (1 + static_cast<std::uint32_t>(divisor_)));
}

// Outside MPSSE mode the bytes are dropped with no reply. Whole commands run in order; a trailing
// partial one waits in pending_ for the next call.
std::vector<std::uint8_t> MpsseEngine::process(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> reply;
    if (!mpsse_) return reply;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    while (at < pending_.size()) {
        const std::span<const std::uint8_t> rest(pending_.data() + at, pending_.size() - at);
        const std::size_t length = command_length(rest);
        // A write command whose payload is still short has a known length larger than what
        // remains.
        if (length == 0 || length > rest.size()) break;
        execute(rest.first(length), reply);
        at += length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return reply;
}

// TCK reaches the TAP only when the JTAG pins are driven.
bool MpsseEngine::clock(bool tms, bool tdi) {
    // The TMS and TDI pin values change even when undriven. Without all three JTAG pins as outputs
    // no edge is counted and TDO reads 1.
    low_value_ =
        static_cast<std::uint8_t>((low_value_ & ~(pin_tms | pin_tdi)) | (tms ? pin_tms : 0) | (tdi ? pin_tdi : 0));
    if ((low_direction_ & jtag_drive) != jtag_drive) return true;
    ++tck_count_;
    return tap.clock(tms, tdi);
}

// TMS stays at its pin value for the whole run; bits leave each byte LSB first, and TDO bits fill
// the reply byte from bit 0.
void MpsseEngine::shift_bytes(std::span<const std::uint8_t> out, bool capture, std::vector<std::uint8_t>& reply) {
    const bool tms = low_value_ & pin_tms;
    for (std::uint8_t byte : out) {
        std::uint8_t in = 0;
        for (unsigned bit = 0; bit < 8; ++bit) in |= static_cast<std::uint8_t>(clock(tms, (byte >> bit) & 1) << bit);
        if (capture) reply.push_back(in);
    }
}

// Bit reads shift in at bit 7, as the real engine does.
void MpsseEngine::shift_bits(std::uint8_t out, unsigned count, bool capture, std::vector<std::uint8_t>& reply) {
    // Each TDO bit enters at bit 7 and moves down, so with count 3 the three bits end in bits 5 to
    // 7.
    const bool tms = low_value_ & pin_tms;
    std::uint8_t in = 0;
    for (unsigned bit = 0; bit < count; ++bit)
        in = static_cast<std::uint8_t>((in >> 1) | (clock(tms, (out >> bit) & 1) << 7));
    if (capture) reply.push_back(in);
}

// TDI stays at pattern bit 7 for every clock, while TMS takes the pattern's bits LSB first.
void MpsseEngine::clock_tms(std::uint8_t pattern, unsigned count, bool capture, std::vector<std::uint8_t>& reply) {
    const bool tdi = pattern & 0x80;
    std::uint8_t in = 0;
    for (unsigned bit = 0; bit < count; ++bit)
        in = static_cast<std::uint8_t>((in >> 1) | (clock((pattern >> bit) & 1, tdi) << 7));
    if (capture) reply.push_back(in);
}

// The returned size equals the input span; process() advances by command_length instead.
std::size_t MpsseEngine::execute(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& reply) {
    switch (command[0]) {
        case 0x19: shift_bytes(command.subspan(3), false, reply); break;
        case 0x39: shift_bytes(command.subspan(3), true, reply); break;
        case 0x28: {
            // Reads n+1 bytes while clocking TDI low.
            const std::vector<std::uint8_t> zeros((command[1] | command[2] << 8) + 1, 0);
            shift_bytes(zeros, true, reply);
            break;
        }
        // Length byte n gives n+1 bits; % 8 keeps it within 1 to 8.
        case 0x1B: shift_bits(command[2], command[1] % 8 + 1, false, reply); break;
        case 0x3B: shift_bits(command[2], command[1] % 8 + 1, true, reply); break;
        case 0x2A: shift_bits(0, command[1] % 8 + 1, true, reply); break;
        case 0x4B: clock_tms(command[2], command[1] % 8 + 1, false, reply); break;
        case 0x6B: clock_tms(command[2], command[1] % 8 + 1, true, reply); break;
        case 0x80:
            // Value first, then direction.
            low_value_ = command[1];
            low_direction_ = command[2];
            break;
        case 0x82: break;  // high byte: nothing behind it
        // Returns the last set pin values; TDO is not reflected.
        case 0x81: reply.push_back(low_value_); break;
        case 0x83: reply.push_back(0); break;
        // Divisor is little-endian: low byte first.
        case 0x86: divisor_ = static_cast<std::uint16_t>(command[1] | command[2] << 8); break;
        case 0x8A: divide_by_5_ = false; break;
        case 0x8B: divide_by_5_ = true; break;
        // Accepted and ignored.
        case 0x84:
        case 0x85:
        case 0x87:
        case 0x8C:
        case 0x8D:
        case 0x96:
        case 0x97: break;
        default:
            // An unknown opcode is consumed as one byte; only with answers_bad_commands does it
            // answer 0xFA followed by the opcode.
            if (answers_bad_commands) {
                reply.push_back(0xFA);
                reply.push_back(command[0]);
            }
            break;
    }
    return command.size();
}

// ---- USB bus -------------------------------------------------------------

class SimBus::Transport final : public MpsseTransport {
public:
    explicit Transport(SimBus& bus) : bus_(bus) {}

    // Calls are counted from 1. The configured write_failure hits the call whose number matches,
    // before anything is processed, so the engine never sees those bytes.
    Result<void> write(std::span<const std::uint8_t> bytes) override {
        ++bus_.writes;
        if (const auto& lost = bus_.faults.write_failure; lost && lost->write == bus_.writes)
            return std::unexpected(lost->status);
        bus_.bytes_written += bytes.size();
        const auto reply = bus_.engine.process(bytes);
        // The TAP state after each processed write is recorded.
        bus_.states_after_write.push_back(bus_.engine.tap.state());
        const auto& failure = bus_.faults.transfer_failure;
        // Fires once, after processing, when DR scans reach the threshold: the TAP has already
        // moved, but that write's reply never reaches the host queue.
        if (failure && !bus_.transfer_failed_ && bus_.engine.tap.dr_scans().size() >= failure->dr_scan) {
            bus_.transfer_failed_ = true;
            return std::unexpected(failure->status);
        }
        bus_.to_host_.insert(bus_.to_host_.end(), reply.begin(), reply.end());
        return {};
    }

    Result<void> read(std::span<std::uint8_t> bytes) override {
        // All or nothing: if fewer bytes are queued than asked, it reports read_timeout and
        // consumes none.
        if (bus_.to_host_.size() < bytes.size()) return std::unexpected(Status::read_timeout);
        std::copy_n(bus_.to_host_.begin(), bytes.size(), bytes.begin());
        bus_.to_host_.erase(bus_.to_host_.begin(), bus_.to_host_.begin() + static_cast<std::ptrdiff_t>(bytes.size()));
        return {};
    }

    // Counted; it always succeeds.
    Result<void> close() override {
        ++bus_.closes;
        bus_.engine.leave_mpsse_mode();
        return {};
    }

private:
    SimBus& bus_;
};

// The bus starts with one chip, at sim_location_id.
SimBus::SimBus()
    : chips{FtdiUsbDevice{
          .product = std::string("Dual RS232-HS"), .location_id = sim_location_id, .bcd_device = 0x0700}} {}

// Counted before the listing fault is checked.
Result<std::vector<FtdiUsbDevice>> SimBus::devices() {
    ++list_calls;
    if (faults.list_status) return std::unexpected(*faults.list_status);
    return chips;
}

// The open fault is checked before the location. Success logs the location and interface, drops
// queued replies and resets the engine to MPSSE mode. The transport keeps a reference to the bus,
// so the bus must outlive it.
Result<std::unique_ptr<MpsseTransport>> SimBus::open(std::uint32_t location_id, unsigned interface) {
    if (faults.open_status) return std::unexpected(*faults.open_status);
    if (std::none_of(chips.begin(), chips.end(),
                     [&](const FtdiUsbDevice& chip) { return chip.location_id == location_id; }))
        return std::unexpected(Status::device_not_found);
    opened.push_back({location_id, interface});
    to_host_.clear();
    engine.enter_mpsse_mode();
    return std::make_unique<Transport>(*this);
}

}  // namespace xadc_sim
