// Failures of the bus, the bridge and single transfers: what is printed and
// the exit status.

#include "sim_bench.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using xadc_jtag::Status;
using xadc_sim::Bench;

// Reports are a fixed prefix followed by the status text; these two recur across many cases.
const std::string not_found = "JTAG Error Status Message is:Device not found.\n";
const std::string transfer_failed = "JTAG Error Status Message is:USB transfer failed.\n";

// arrange changes the bench (chips, injected faults, engine behaviour) before the tool runs; out
// is the whole printed text.
struct FailureCase {
    const char* name;
    std::function<void(Bench&)> arrange;
    std::vector<std::string_view> args;
    std::string out;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failure : public testing::TestWithParam<FailureCase> {};

// Every failure, wherever it happens, must end with status 255.
TEST_P(Failure, PrintsTheReportAndExits255) {
    const auto& c = GetParam();
    Bench bench;
    c.arrange(bench);
    const auto run = xadc_sim::run_tool(bench.layer, c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 255);
}

// With no chips the channel list is empty, so every device option reports device not found.
void no_chips(Bench& bench) { bench.bus.chips.clear(); }
// The listing itself fails with usb_start_failed. Device options still print device not found,
// while -d prints the library's own text (see ListingFails).
void usb_down(Bench& bench) { bench.bus.faults.list_status = Status::usb_start_failed; }
// A single chip whose only entry the layer refuses as another kind, so unit 0 has nothing to open.
void only_ft232h(Bench& bench) {
    bench.bus.chips = {{.product = std::string("Single RS232-HS"), .location_id = 0x01200000, .bcd_device = 0x0900}};
}
// Opening fails, so the report is preceded by a line naming the open step.
void open_fails(Bench& bench) { bench.bus.faults.open_status = Status::device_not_opened; }
// The engine stays silent to the bad command, so the synchronisation check in init fails.
void silent_engine(Bench& bench) { bench.bus.engine.answers_bad_commands = false; }
// Fails the scan-th data-register shift, counting from 1, with io_error.
auto fail_dr_scan(std::size_t scan) {
    return [scan](Bench& bench) { bench.bus.faults.transfer_failure = {{scan, Status::io_error}}; };
}

// Fails the write-th write to the chip, counting from 1 in the order listed in the table below.
auto fail_write(std::size_t write) {
    return [write](Bench& bench) { bench.bus.faults.write_failure = {{write, Status::io_error}}; };
}

// Open and init failures print a line naming the step before the report; later failures print only
// the report.
const std::string open_failed =
    "JTAG_OpenHiSpeedDevice command failed\nJTAG Error Status Message is:Device could not be opened.\n";
const std::string init_failed =
    "JTAG_InitDevice command failed\n"
    "JTAG Error Status Message is:MPSSE engine did not answer the synchronisation command.\n";

// UnitBeyondTheList uses the default bench, whose one chip gives entries 0 and 1, so unit 2 is not
// found. Write 2 gets the init line, while writes 3 to 5 fail without it. Get, set and reset print
// their result line before the report: get shows the 0000 it never received, and set shows the
// value it was asked to write. A failed listing still prints a count of 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Failure,
    testing::Values(
        FailureCase{"AbsentDeviceX", no_chips, {"-x"}, not_found},
        FailureCase{"AbsentDeviceI", no_chips, {"-i"}, not_found},
        FailureCase{"AbsentDeviceA", no_chips, {"-a"}, not_found},
        FailureCase{"AbsentDeviceG", no_chips, {"-g", "1"}, not_found},
        FailureCase{"AbsentDeviceS", no_chips, {"-s", "0x41", "1"}, not_found},
        FailureCase{"AbsentDeviceR", no_chips, {"-r"}, not_found},
        FailureCase{"UnitBeyondTheList", [](Bench&) {}, {"2", "-i"}, not_found},
        FailureCase{"EntryOfAnotherKind", only_ft232h, {"-i"}, not_found},
        FailureCase{"UsbNotStartedIsDeviceNotFound", usb_down, {"-i"}, not_found},
        FailureCase{"OpenFailsX", open_fails, {"-x"}, open_failed},
        FailureCase{"OpenFailsI", open_fails, {"-i"}, open_failed},
        FailureCase{"OpenFailsG", open_fails, {"-g", "1"}, open_failed},
        FailureCase{"InitFailsX", silent_engine, {"-x"}, init_failed},
        FailureCase{"InitFailsA", silent_engine, {"-a"}, init_failed},
        FailureCase{"InitFailsR", silent_engine, {"-r"}, init_failed},
        // Writes while opening: 1 synchronisation, 2 set-up, 3 clock, 4 GPIO, 5 BYPASS.
        FailureCase{
            "SetupWriteFailsInInit", fail_write(2), {"-i"}, "JTAG_InitDevice command failed\n" + transfer_failed},
        FailureCase{"ClockWriteFails", fail_write(3), {"-x"}, transfer_failed},
        FailureCase{"GpioWriteFails", fail_write(4), {"-g", "1"}, transfer_failed},
        FailureCase{"BypassLoadFails", fail_write(5), {"-a"}, transfer_failed},
        FailureCase{"DrpInstructionLoadFailsInGet", fail_write(6), {"-g", "1"}, "Reg[01]=0000\n" + transfer_failed},
        FailureCase{"GetFirstShiftFails", fail_dr_scan(1), {"-g", "5"}, "Reg[05]=0000\n" + transfer_failed},
        FailureCase{"GetSecondShiftFails", fail_dr_scan(2), {"-g", "5"}, "Reg[05]=0000\n" + transfer_failed},
        FailureCase{"SetShiftFails", fail_dr_scan(1), {"-s", "0x41", "7"}, "Reg[41]=0007\n" + transfer_failed},
        FailureCase{"ResetShiftFails", fail_dr_scan(1), {"-r"}, "Reset\n" + transfer_failed},
        FailureCase{"IdcodeShiftFails", fail_dr_scan(1), {"-i"}, transfer_failed},
        FailureCase{"FuseDnaShiftFails", fail_dr_scan(1), {"-a"}, transfer_failed},
        FailureCase{"ListingFails",
                    usb_down,
                    {"-d"},
                    "Number of hi-speed devices=0\n"
                    "JTAG Error Status Message is:USB library could not be started.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed shift in the read-all ends it: the lines show what was read
// (registers after the failure stay 0) and the run fails.
struct ReadAllCase {
    // The data-register shift that fails, counting from 1, and the status injected for it.
    const char* name;
    std::size_t failing_scan;
    Status status;
    std::string out;
};

void PrintTo(const ReadAllCase& c, std::ostream* os) { *os << c.name; }

class ReadAllFailure : public testing::TestWithParam<ReadAllCase> {};

// load_distinct_values gives the registers distinct values, so the printed lines show exactly
// which were read before the failure.
TEST_P(ReadAllFailure, PrintsWhatWasReadThenFails) {
    const auto& c = GetParam();
    Bench bench;
    xadc_sim::load_distinct_values(bench.tap());
    bench.bus.faults.transfer_failure = {{c.failing_scan, c.status}};
    const auto run = bench.run({"-x"});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(bench.tap().dr_scans().size(), c.failing_scan);  // nothing shifted after the failure
    // The device is closed once even though the read-all stopped early.
    EXPECT_EQ(bench.bus.closes, 1u);
}

// At shift 1 nothing has been read, so every reading stays 0 and prints as -273.1 degrees and
// 0.000 V. Midway, readings whose registers would arrive at shift 40 or later, such as the Vccaux
// and Vccbram minima, stay 0.000. A failure on shift 65, the final no-operation, still prints
// every line and yet exits 255.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadAllFailure,
    testing::Values(ReadAllCase{"FirstShift", 1, Status::read_timeout,
                                "T=-273.1, -273.1, -273.1 [value, min, max] degrees Celcius\n"
                                "Vccint=0.000, 0.000, 0.000 [value, min, max] Volts\n"
                                "Vccaux=0.000, 0.000, 0.000 [value, min, max] Volts\n"
                                "Vccbram=0.000, 0.000, 0.000 [value, min, max] Volts\n"
                                "JTAG Error Status Message is:Timed out waiting for data from the device.\n"},
                    // The 40th shift would bring back register 0x26.
                    ReadAllCase{"Midway", 40, Status::io_error,
                                "T=10.3, 85.6, 77.3 [value, min, max] degrees Celcius\n"
                                "Vccint=1.700, 2.148, 2.098 [value, min, max] Volts\n"
                                "Vccaux=1.712, 0.000, 2.111 [value, min, max] Volts\n"
                                "Vccbram=1.762, 0.000, 2.123 [value, min, max] Volts\n" +
                                    transfer_failed},
                    ReadAllCase{"FinalNoOperation", 65, Status::io_error,
                                std::string(xadc_sim::distinct_values_lines) + transfer_failed}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- -d ------------------------------------------------------------------

TEST(List, PrintsOneLinePerEntryThatCouldBeQueried) {
    // Three chips give five entries: two each for the dual and the quad, one for the single. Entry
    // 2, the single chip, is left out of the printout while indices keep counting. The quad's
    // entries are printed as FT2232H too.
    Bench bench;
    bench.bus.chips = {
        {.product = std::string("Dual RS232-HS"), .location_id = 0x01200000, .bcd_device = 0x0700},
        {.product = std::string("Single RS232-HS"), .location_id = 0x01300000, .bcd_device = 0x0900},
        {.product = std::string("Quad RS232-HS"), .location_id = 0x03142000, .bcd_device = 0x0800},
    };
    const auto run = bench.run({"-d"});
    EXPECT_EQ(run.out,
              "Number of hi-speed devices=5\n"
              "DeviceName[0]=Dual RS232-HS, loc=01200000, ch=A, Chip=FT2232H\n"
              "DeviceName[1]=Dual RS232-HS, loc=01200000, ch=B, Chip=FT2232H\n"
              "DeviceName[3]=Quad RS232-HS, loc=03142000, ch=A, Chip=FT2232H\n"
              "DeviceName[4]=Quad RS232-HS, loc=03142000, ch=B, Chip=FT2232H\n");
    EXPECT_EQ(run.status, 0);
    // Listing opens no channel.
    EXPECT_TRUE(bench.bus.opened.empty());
}

// The default chip plus a single chip whose entry, the last one, fails. The earlier lines still
// print, but the run ends with device not found and 255. A failing entry in the middle (previous
// test) leaves status 0.
TEST(List, StatusFollowsTheLastEntryOnly) {
    Bench bench;
    bench.bus.chips.push_back(
        {.product = std::string("Single RS232-HS"), .location_id = 0x01300000, .bcd_device = 0x0900});
    const auto run = bench.run({"-d"});
    EXPECT_EQ(run.out,
              "Number of hi-speed devices=3\n"
              "DeviceName[0]=Dual RS232-HS, loc=01200000, ch=A, Chip=FT2232H\n"
              "DeviceName[1]=Dual RS232-HS, loc=01200000, ch=B, Chip=FT2232H\n" +
                  not_found);
    EXPECT_EQ(run.status, 255);
}

// An empty list prints only the count and exits 0; unit 5 plays no part in -d.
TEST(List, EmptyListSucceeds) {
    Bench bench;
    bench.bus.chips.clear();
    const auto run = bench.run({"5", "-d"});
    EXPECT_EQ(run.out, "Number of hi-speed devices=0\n");
    EXPECT_EQ(run.status, 0);
}

// A layer that lists what it is given: the tool's chip column for types the
// MPSSE layer never reports.
class ListingLayer final : public xadc_jtag::JtagLayer {
public:
    // Hands back the given entries unchanged, so the tool's printing can be fed types and names
    // the MPSSE layer never produces.
    explicit ListingLayer(std::vector<xadc_jtag::HiSpeedEntry> entries) : entries_(std::move(entries)) {}
    xadc_jtag::Result<std::uint32_t> count_hi_speed_devices() override {
        return static_cast<std::uint32_t>(entries_.size());
    }
    xadc_jtag::Result<xadc_jtag::HiSpeedEntry> hi_speed_device(std::uint32_t index) override {
        // at() throws for an index past the end rather than returning an error.
        return entries_.at(index);
    }
    xadc_jtag::Result<std::unique_ptr<xadc_jtag::JtagDevice>> open_hi_speed_device(const std::string&, std::uint32_t,
                                                                                   const std::string&) override {
        // Opening always fails here; only the listing path is exercised.
        return std::unexpected(Status::device_not_found);
    }
    std::string error_text(Status status) override { return xadc_jtag::status_text(status); }

private:
    std::vector<xadc_jtag::HiSpeedEntry> entries_;
};

// Types 1 and 2 print FT2232H, and types 3 and 0 print Unknown. The location prints as eight
// upper-case hex digits with leading zeros, and an empty name or channel prints as nothing.
TEST(List, ChipColumnNamesTypesOneAndTwoAndNothingElse) {
    ListingLayer layer({{"a", 0x10, "A", 1}, {"b", 0x20, "B", 2}, {"c", 0xABCDEF01, "C", 3}, {"", 0, "", 0}});
    const auto run = xadc_sim::run_tool(layer, {"-d"});
    EXPECT_EQ(run.out,
              "Number of hi-speed devices=4\n"
              "DeviceName[0]=a, loc=00000010, ch=A, Chip=FT2232H\n"
              "DeviceName[1]=b, loc=00000020, ch=B, Chip=FT2232H\n"
              "DeviceName[2]=c, loc=ABCDEF01, ch=C, Chip=Unknown\n"
              "DeviceName[3]=, loc=00000000, ch=, Chip=Unknown\n");
    EXPECT_EQ(run.status, 0);
}

}  // namespace
