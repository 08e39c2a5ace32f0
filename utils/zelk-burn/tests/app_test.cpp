// Start-up and shut-down of the program body: discovery, Hailo power measurement, the
// controller, and the exit statuses with their texts.
#include "app.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

using test_support::BurnScript;
using test_support::CaptureFile;
using test_support::HailoRuntime;
using test_support::Machine;
using zelk_burn::Args;
using zelk_burn::Terminal;

namespace {

// The power calls as HailoRuntime logs them. Each case appends the returned status, so kStop + "0"
// is a stop that succeeded.
const std::string kStop = "hailo_stop_power_measurement 0000:03:00.00 -> ";
const std::string kSet = "hailo_set_power_measurement 0000:03:00.00 0 0x7fffffff 2 -> ";
const std::string kStart = "hailo_start_power_measurement 0000:03:00.00 5 0 -> ";

// status is the value in_child returns. err holds whatever the run wrote to its error descriptor.
struct Outcome {
    int status;
    std::string err;
    std::vector<std::string> calls;                // power-measurement calls of the whole run
    std::vector<std::string> calls_at_burn_start;  // those made before the burn started
    bool burn_started;
};

// One program run in a child process, on a machine with or without a Hailo device.
Outcome run_program(bool hailo_device, Args args, const std::map<std::string, std::string>& statuses = {},
                    std::function<sarn::Result<std::unique_ptr<zelk_burn::Controller>>()> open_controller = {}) {
    // The Hailo device is set up outside the child, so the parent can still read power_calls()
    // once the child has ended.
    Machine machine(hailo_device);
    HailoRuntime hailo("0000:03:00.00");
    // Each entry makes the named call return the given status. A value like "61@2" affects only
    // the second call of that name, as the "final stop" case below shows.
    for (const auto& [call, status] : statuses) hailo.set_status(call, status);
    CaptureFile out, err, at_start;
    const int status = test_support::in_child([&] {
        BurnScript script;
        auto platform = test_support::platform(machine, script, open_controller);
        auto start = platform.start_burn;
        // Wraps start_burn so that the power calls made so far are written to a file first. The
        // burn starts inside the child, so the parent reads this file back afterwards.
        platform.start_burn = [&](const sarn::BurnOptions& o, common::ThreadScope& s,
                                  const std::shared_ptr<dornel::StopToken>& t) {
            std::string lines = "started\n";
            for (const auto& call : hailo.power_calls()) lines += call + "\n";
            [[maybe_unused]] auto n = ::write(at_start.fd(), lines.data(), lines.size());
            return start(o, s, t);
        };
        return zelk_burn::run(args, platform, Terminal(out.fd()), err.fd());
    });
    // A "started" line marks that the burn was reached. Every other line is a call made before it,
    // kept in its original order.
    Outcome o{status, err.text(), hailo.power_calls(), {}, false};
    std::istringstream lines(at_start.text());
    for (std::string line; std::getline(lines, line);) {
        if (line == "started")
            o.burn_started = true;
        else
            o.calls_at_burn_start.push_back(line);
    }
    // The output capture is a plain file, not a terminal, and every run here expects nothing
    // written to it.
    EXPECT_EQ(out.text(), "");
    return o;
}

// One second of burn, so each case ends on its own.
Args args_with(bool no_hailo) {
    Args a;
    a.time = 1;
    a.no_hailo = no_hailo;
    return a;
}

using Calls = std::vector<std::string>;

}  // namespace

// With a device and no --no-hailo, the burn starts after stop, set and start, and one final stop
// follows. --no-hailo leaves only the final stop. With no device, nothing is called at all.
TEST(PowerMeasurement, CallsForHailoPresentOrAbsentWithAndWithoutNoHailo) {
    const struct {
        bool device;
        bool no_hailo;
        Calls before_burn;
        Calls all;
    } cases[] = {
        {true, false, {kStop + "0", kSet + "0", kStart + "0"}, {kStop + "0", kSet + "0", kStart + "0", kStop + "0"}},
        {true, true, {}, {kStop + "0"}},
        {false, false, {}, {}},
        {false, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "device " << c.device << ", --no-hailo " << c.no_hailo);
        const auto o = run_program(c.device, args_with(c.no_hailo));
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(o.burn_started);
        EXPECT_EQ(o.calls_at_burn_start, c.before_burn);
        EXPECT_EQ(o.calls, c.all);
    }
}

// Any failing call ends the run with status 1 and the same error line. A failure before the start
// call prevents the burn. A failing final stop comes after the burn, so burn_started stays true.
TEST(PowerMeasurement, FailuresEndWithStatusOne) {
    const struct {
        const char* name;
        bool no_hailo;
        std::map<std::string, std::string> statuses;
        Calls calls;
        bool burn_started;
    } cases[] = {
        {"first stop", false, {{"STOP_POWER_MEASUREMENT", "61"}}, {kStop + "61"}, false},
        {"configure", false, {{"SET_POWER_MEASUREMENT", "61"}}, {kStop + "0", kSet + "61"}, false},
        {"start", false, {{"START_POWER_MEASUREMENT", "61"}}, {kStop + "0", kSet + "0", kStart + "61"}, false},
        {"final stop",
         false,
         {{"STOP_POWER_MEASUREMENT", "61@2"}},
         {kStop + "0", kSet + "0", kStart + "0", kStop + "61"},
         true},
        {"final stop under --no-hailo", true, {{"STOP_POWER_MEASUREMENT", "61"}}, {kStop + "61"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = run_program(true, args_with(c.no_hailo), c.statuses);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "Error: Hailo(NotFound)\n");
        EXPECT_EQ(o.calls, c.calls);
        EXPECT_EQ(o.burn_started, c.burn_started);
    }
}

// Discovery runs in this process against an empty sysfs tree. It fails before any burn step, which
// is why the script has seen nothing.
TEST(StartUp, FailedDiscoveryEndsWithStatusOne) {
    fixtures::SysfsTree tree;  // no CPU or GPU temperature device
    BurnScript script;
    CaptureFile out, err;
    zelk_burn::Platform platform{
        .find_devices = [&] { return sarn::find_system_devices(tree.root()); },
        .open_controller = {},
        .start_burn = test_support::scripted_burn(script),
    };
    EXPECT_EQ(zelk_burn::run(Args{}, platform, Terminal(out.fd()), err.fd()), 1);
    EXPECT_EQ(err.text(), "Error: Other(\"Did not find CPU temperature device\")\n");
    EXPECT_TRUE(script.seen().empty());
}

// The controller is opened after the measurement started. The failed open ends the run before the
// burn and without the final stop, so only three calls are logged.
TEST(StartUp, FailedControllerOpenLeavesTheMeasurementOn) {
    Args args = args_with(false);
    args.embedded_controller = true;
    const auto o = run_program(true, args, {}, []() -> sarn::Result<std::unique_ptr<zelk_burn::Controller>> {
        return sarn::fail(sarn::Error::other("Failed to open EC TTY: No such file or directory"));
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Other(\"Failed to open EC TTY: No such file or directory\")\n");
    EXPECT_EQ(o.calls, (Calls{kStop + "0", kSet + "0", kStart + "0"}));
    EXPECT_FALSE(o.burn_started);
}

// An open_controller that would fail the run is supplied, but embedded_controller is left false.
// Status 0 and opened == false show it is never called.
TEST(StartUp, ControllerIsOpenedOnlyWhenAsked) {
    Machine machine;
    BurnScript script;
    CaptureFile out, err;
    bool opened = false;
    auto platform =
        test_support::platform(machine, script, [&]() -> sarn::Result<std::unique_ptr<zelk_burn::Controller>> {
            opened = true;
            return sarn::fail(sarn::Error::other("unexpected"));
        });
    EXPECT_EQ(zelk_burn::run(args_with(false), platform, Terminal(out.fd()), err.fd()), 0);
    EXPECT_FALSE(opened);
    EXPECT_EQ(err.text(), "");
}

// Each --no-* option turns off its own burn option. dmesg has no option, so it stays on.
TEST(StartUp, OptionsReachTheBurn) {
    Machine machine;
    BurnScript script;
    CaptureFile out, err;
    auto platform = test_support::platform(machine, script);
    std::optional<sarn::BurnOptions> seen;
    auto start = platform.start_burn;
    platform.start_burn = [&](const sarn::BurnOptions& o, common::ThreadScope& s,
                              const std::shared_ptr<dornel::StopToken>& t) {
        seen = o;
        return start(o, s, t);
    };
    Args args;
    args.time = 0;
    args.no_cam = args.no_hailo = true;
    EXPECT_EQ(zelk_burn::run(args, platform, Terminal(out.fd()), err.fd()), 0);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->camera);
    EXPECT_TRUE(seen->cpu);
    EXPECT_TRUE(seen->dmesg);
    EXPECT_TRUE(seen->gpu);
    EXPECT_FALSE(seen->hailo);
}
