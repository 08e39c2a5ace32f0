// The supervised run through the program body: passes, drawing on a terminal, fatal stops.
#include "app.hpp"
#include "common/log.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using common::log::Capture;
using common::log::Level;
using test_support::BurnScript;
using test_support::CaptureFile;
using test_support::Machine;
using test_support::Pty;
using test_support::ScriptedController;
using zelk_burn::Args;
using zelk_burn::Terminal;

namespace {

// Only the run time is set; every other option keeps its default.
Args run_for(uint64_t seconds) {
    Args a;
    a.time = seconds;
    return a;
}

bool contains(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

size_t count(const std::vector<std::string>& events, const std::string& event) {
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

using OpenController = std::function<sarn::Result<std::unique_ptr<zelk_burn::Controller>>()>;

// replies is captured by value, so each opening builds a fresh ScriptedController that starts
// again from the first reply.
OpenController controller(std::vector<sarn::Result<sarn::EcValues>> replies) {
    return [replies]() -> sarn::Result<std::unique_ptr<zelk_burn::Controller>> {
        return std::make_unique<ScriptedController>(replies);
    };
}

// The fixture machine, the scripted burn, a terminal and standard error.
struct Bench {
    Machine machine;
    BurnScript script;
    Pty pty;
    CaptureFile err;
    explicit Bench(bool hailo = false) : machine(hailo) {}
    // An empty open function leaves the platform without a way to open a controller.
    int run(const Args& args, OpenController open = {}) {
        return zelk_burn::run(args, test_support::platform(machine, script, std::move(open)), Terminal(pty.slave()),
                              err.fd());
    }
};

// The blocks for elapsed 1 and 2 use the fixture's CPU 45.0 and GPU 52.5. Each is two lines, which
// matches the 2A and 2B cursor moves in the tests below.
const std::string kBlock1 = "Time: 001 - CPU: 45.0 - GPU 52.5\nGPU times: [12, 13]\n";
const std::string kBlock2 = "Time: 002 - CPU: 45.0 - GPU 52.5\nGPU times: [12, 13]\n";

}  // namespace

// With zero seconds the burn is started and stopped, but no check runs and nothing is written
// anywhere.
TEST(Run, ZeroSecondsStartsStopsAndJoinsWithoutAPass) {
    Bench b;
    EXPECT_EQ(b.run(run_for(0)), 0);
    EXPECT_EQ(b.script.seen(), (std::vector<std::string>{"start", "stop", "thread end"}));
    EXPECT_EQ(b.pty.drain(), "");
    EXPECT_EQ(b.err.text(), "");
}

// A single pass runs one check and draws no block, yet the cursor still moves down two lines, the
// height of a bare block.
TEST(Run, OneSecondDrawsNothingButMovesBelowTheBlock) {
    Bench b;
    EXPECT_EQ(b.run(run_for(1)), 0);
    const auto events = b.script.seen();
    EXPECT_EQ(count(events, "check"), 1u);
    EXPECT_TRUE(contains(events, "stop"));
    EXPECT_EQ(b.pty.drain(), "\x1b[2B");
}

// Three passes give two drawn blocks. Each draw clears to the end of the screen with ESC[J, writes
// the block, then moves up by its line count so the next draw overwrites it. The final ESC[2B
// leaves the cursor below the block.
TEST(Run, RedrawsInPlaceFromTheSecondPass) {
    Bench b;
    b.script.checks = {std::optional<uint64_t>(12), std::optional<uint64_t>(13)};
    EXPECT_EQ(b.run(run_for(3)), 0);
    EXPECT_EQ(b.pty.drain(), "\x1b[J" + kBlock1 + "\x1b[2A" + "\x1b[J" + kBlock2 + "\x1b[2A" + "\x1b[2B");
    EXPECT_EQ(count(b.script.seen(), "check"), 3u);
    EXPECT_EQ(b.err.text(), "");
}

// When the Terminal wraps a regular file, the passes and checks still run, but no block or escape
// code is written.
TEST(Run, OutputToAFileStaysEmpty) {
    Machine machine;
    BurnScript script;
    CaptureFile out, err;
    EXPECT_EQ(zelk_burn::run(run_for(3), test_support::platform(machine, script), Terminal(out.fd()), err.fd()), 0);
    EXPECT_EQ(count(script.seen(), "check"), 3u);
    EXPECT_EQ(out.text(), "");
}

TEST(Run, BlockCountsBoardsHailoAndController) {
    // The block height of 8 is the 2 base lines plus 2 AFE lines, 1 Hailo line, and the controller
    // header with 2 values. The board with no LM73 reading shows only its XADC.
    Bench b(true);
    b.machine.add_board("0000:05:00.0", "41250");
    b.machine.add_board("0000:06:00.0", nullptr);
    test_support::HailoRuntime hailo("0000:03:00.00");
    Args args = run_for(2);
    args.embedded_controller = true;
    EXPECT_EQ(b.run(args, controller({sarn::EcValues{{"TEMP_A", 45}, {"VOLT_OUT (CPU)", 1203}}})), 0);
    const std::string block =
        "Time: 001 - CPU: 45.0 - GPU 52.5\nGPU times: []\n"
        "AFE #5: XADC: 60.0 LM73: 41.2\nAFE #6: XADC: 60.0\n"
        "Hailo: ts0: 48.1 - ts1: 47.9\n"
        "Embedded Controller:\n\tTEMP_A          :    45\n\tVOLT_OUT (CPU)  :  1203\n";
    EXPECT_EQ(b.pty.drain(), "\x1b[J" + block + "\x1b[8A" + "\x1b[8B");
    EXPECT_EQ(b.err.text(), "");
}

// In each case one reading fails on the first pass. The run logs exactly one error record, still
// exits 0, draws nothing and writes nothing to standard error, and it still stops and joins the
// burn.
TEST(Run, FailedReadOnTheFirstPassEndsTheRunQuietly) {
    const struct {
        const char* name;
        std::function<void(Bench&, test_support::HailoRuntime&)> arrange;
        std::string logged;  // the start of the one error record
    } cases[] = {
        {"CPU", [](Bench& b, auto&) { b.machine.tree.make_unreadable(b.machine.discover().cpu_temp / "temp1_input"); },
         "Got error while printing status: Io(Os { code: 21, kind: IsADirectory"},
        {"GPU", [](Bench& b, auto&) { b.machine.tree.make_unreadable(b.machine.discover().gpu_temp / "temp1_input"); },
         "Got error while printing status: Io(Os { code: 21, kind: IsADirectory"},
        {"Hailo", [](Bench&, test_support::HailoRuntime& h) { h.set_status("GET_CHIP_TEMPERATURE", "8"); },
         "Got error while printing status: Hailo(InternalFailure)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(true);
        test_support::HailoRuntime hailo("0000:03:00.00");
        c.arrange(b, hailo);
        // Capture collects log records so the error record can be checked by level and target.
        Capture log;
        Args args = run_for(5);
        args.no_hailo = true;
        EXPECT_EQ(b.run(args), 0);
        const auto errors = log.messages(Level::Error, "zelk_burn");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with(c.logged)) << errors[0];
        const auto events = b.script.seen();
        EXPECT_EQ(count(events, "check"), 1u);
        EXPECT_TRUE(contains(events, "stop"));
        EXPECT_TRUE(contains(events, "thread end"));
        EXPECT_EQ(b.pty.drain(), "");
        EXPECT_EQ(b.err.text(), "");
    }
}

// The controller answers 45, then 46, then fails, and the failure repeats on later reads. The
// block is drawn only once, with 46, and is 4 lines high. The failed third pass ends the run with
// exit 0 and no redraw, so the output ends with moving up 4 and then down 4.
TEST(Run, FailedReadOnALaterPassKeepsTheLastCount) {
    Bench b;
    Capture log;
    Args args = run_for(10);
    args.embedded_controller = true;
    EXPECT_EQ(b.run(args, controller({sarn::EcValues{{"TEMP_A", 45}}, sarn::EcValues{{"TEMP_A", 46}},
                                      sarn::fail(sarn::Error::other("silent"))})),
              0);
    EXPECT_EQ(log.messages(Level::Error, "zelk_burn"),
              std::vector<std::string>{"Got error while printing status: Other(\"silent\")"});
    EXPECT_EQ(b.pty.drain(),
              "\x1b[JTime: 001 - CPU: 45.0 - GPU 52.5\nGPU times: []\nEmbedded Controller:\n"
              "\tTEMP_A          :    46\n\x1b[4A\x1b[4B");
    EXPECT_EQ(count(b.script.seen(), "check"), 3u);
}

// Every fatal stop stops the token first, so the burn thread ends and is joined before the
// message is written and the program ends with 101.
TEST(Run, FatalStopsEndWith101AfterTheThreadsAreJoined) {
    // Each case fails at a different step: start, a check, a later check after a good one, and the
    // burn's own stop. Every case must exit 101 and never call stop while the token is still
    // running.
    struct Case {
        const char* name;
        std::function<void(BurnScript&)> arrange;
        std::string message;
        bool stopped;  // the burn's own stop was reached
    };
    const Case cases[] = {
        {"start", [](BurnScript& s) { s.start_error = sarn::Error::other("No Hailo device found"); },
         "Failed to start burn: Other(\"No Hailo device found\")\n", false},
        {"check", [](BurnScript& s) { s.checks = {sarn::fail(sarn::Error::other("Unexpected channel disconnected"))}; },
         "Burn error: Other unknown error: Unexpected channel disconnected\n", false},
        {"check io",
         [](BurnScript& s) { s.checks = {std::optional<uint64_t>(3), sarn::fail(sarn::Error::io_errno(5))}; },
         "Burn error: IO error\n", false},
        {"stop", [](BurnScript& s) { s.stop_result = sarn::fail(sarn::Error::canceled()); },
         "Runner errors: Canceled(Canceled)\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        BurnScript script;
        c.arrange(script);
        CaptureFile out, err;
        // The "unset" sentinel tells apart a callback that never ran from one that ran while
        // standard error was still empty.
        std::string err_at_thread_end = "unset";
        script.on_thread_end = [&] { err_at_thread_end = err.text(); };
        EXPECT_EQ(zelk_burn::run(run_for(3), test_support::platform(machine, script), Terminal(out.fd()), err.fd()),
                  101);
        EXPECT_EQ(err.text(), c.message);
        EXPECT_EQ(err_at_thread_end, "");
        const auto events = script.seen();
        EXPECT_TRUE(contains(events, "thread end"));
        EXPECT_EQ(contains(events, "stop"), c.stopped);
        EXPECT_FALSE(contains(events, "stop while running"));
    }
}

TEST(Run, ClosedTerminalIsAFatalStop) {
    Bench b;
    std::string err_at_thread_end = "unset";
    b.script.on_thread_end = [&] { err_at_thread_end = b.err.text(); };
    // Standard output was a terminal when the program started.
    const Terminal out(b.pty.slave());
    b.pty.close_master();
    EXPECT_EQ(zelk_burn::run(run_for(10), test_support::platform(b.machine, b.script), out, b.err.fd()), 101);
    EXPECT_TRUE(b.err.text().starts_with("Failed to move cursor: Os { code: 5, kind: ")) << b.err.text();
    EXPECT_TRUE(b.err.text().ends_with("message: \"Input/output error\" }\n")) << b.err.text();
    EXPECT_EQ(err_at_thread_end, "");
    const auto events = b.script.seen();
    // The failure is expected after two checks, and only the token ends the burn thread; the
    // burn's own stop is never reached.
    EXPECT_EQ(count(events, "check"), 2u);
    EXPECT_TRUE(contains(events, "thread end"));
    EXPECT_FALSE(contains(events, "stop"));
}
