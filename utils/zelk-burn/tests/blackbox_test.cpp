// The shipped zelk-burn in private mount and network namespaces: fixture boards under /sys/bus,
// the Hailo stand-in runtime, stand-ins for the stress programs, and the fake kernel's
// /dev/kmsg.
#include "sandbox.hpp"
#include "testing/camera_node.hpp"
#include "testing/poll.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

// The test's own environment, merged with the sandbox settings in DrawsInPlaceOnATerminal.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

// The board's camera (a sensor whose frames are only counted) and the kernel log.
std::string fake_devices() {
    // The fake-kernel device list. It holds a camera at /dev/video0 and a /dev/kmsg with one
    // preset record.
    const json camera = test_helpers::counted_frames_camera("/dev/video0");
    return json{{"devices", {camera, {{"kind", "kmsg"}, {"path", "/dev/kmsg"}, {"records", {"6,1,100,-;booted\n"}}}}}}
        .dump();
}

// Both logs live in the namespace's own /tmp. SetUp deletes them, so each test reads only its own
// run.
const fs::path kHailoLog = "/tmp/hailort.log";
const fs::path kStandinLog = "/tmp/standins.log";

// Returns the lines that contain containing. The default empty string matches every line, because
// find("") returns 0. A missing file gives an empty result.
std::vector<std::string> lines_of(const fs::path& file, const std::string& containing = {}) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.find(containing) != std::string::npos) out.push_back(line);
    return out;
}

// Each line adds 1 when it starts with prefix, since the bool converts to 1 or 0.
size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix);
    return n;
}

struct Result {
    // status is also -1 when the process ended by a signal, since only a normal exit sets it.
    int status;          // exit status, or -1 if it did not end in time
    std::string output;  // standard output and error, a file
};

class ZelkBurn : public testing::Test {
protected:
    void SetUp() override {
        // Once inside the namespaces, paths outside them may not be visible. When the binaries
        // cannot be found, the test is skipped rather than failed.
        if (auto why = sandbox::enter()) GTEST_SKIP() << "no private namespaces here (" << *why << ")";
        // The namespace has its own /tmp and /dev.
        if (!fs::exists(ZELK_BURN_BIN) || !fs::exists(STANDIN_BIN))
            GTEST_SKIP() << "the build directory is hidden inside the namespace";
        // One board at 0000:01:00.0 with an XADC, an I2C bus and a packer. This gives the status
        // block its "AFE #1" line.
        auto& tree = sandbox::sysfs();
        tree.add_cpu_and_gpu();
        const auto board = tree.add_board("0000:01:00.0", "0x7311");
        tree.add_xadc(board, "a0000000.xadc", "0", "24000", "2.5");
        tree.add_iic(board, "a0010000.i2c", "i2c-3", "41250");
        tree.add_packer(board, "a0020000.packer", {"video0", "v4l-subdev0"});
        // symlink_status sees a link that already exists even if its target is missing, so a link
        // left by an earlier test is not created again.
        for (const char* program : {"burnK7", "MatrixMultiplication", "hailortcli"}) {
            const fs::path link = sandbox::bin_dir() / program;
            if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(fs::path(STANDIN_BIN) / program, link);
        }
        fs::remove(kHailoLog);
        fs::remove(kStandinLog);
    }

    // Adds or removes the PCI function that the Hailo lookup finds at 0000:03:00.0.
    void hailo_device(bool present) {
        auto& tree = sandbox::sysfs();
        if (present)
            tree.add_pci_function("0000:03:00.0", {"0x1e60", "0x2864", {}, {}});
        else
            tree.remove(tree.root() / "sys/bus/pci/devices/0000:03:00.0");
    }

    // Entries the caller passes override the defaults, because they are assigned last. NO_COLOR
    // keeps colour escapes out of the log lines.
    static std::map<std::string, std::string> environment(std::map<std::string, std::string> env) {
        auto all = sandbox::fake_kernel_env(fake_devices(), FAKE_KERNEL_LIB, ZELK_PRELOAD_PREFIX);
        all["HAILORT_STANDIN_DEVICES"] = "0000:03:00.00";
        all["HAILORT_STANDIN_LOG"] = kHailoLog;
        all["STANDIN_LOG"] = kStandinLog;
        all["STANDIN_MATRIXMULTIPLICATION"] = "exit 1 0";
        all["NO_COLOR"] = "1";
        for (auto& [k, v] : env) all[k] = v;
        return all;
    }

    Result run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}, double timeout = 30) {
        // Output and error go to one capture, so the checks see both streams in the order they
        // were written.
        sandbox::Process process(ZELK_BURN_BIN, args, environment(std::move(env)));
        const auto status = process.wait_for(timeout);
        Result r{-1, process.output()};
        // A run that timed out, or that a signal ended, keeps status -1.
        if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
        return r;
    }
};

}  // namespace

// A three-second run with everything on: four power calls in order, and one chip-temperature read
// per pass, three in all.
TEST_F(ZelkBurn, RunsEveryStressForItsTimeWithPowerMeasurement) {
    hailo_device(true);
    const auto r = run({"-t", "3"}, {{"ZELK_LOG", "sarn::burn=debug"}});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << "standard output is a file: no escape sequences";
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Starting Camera burn thread"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("DEBUG sarn::burn: Processed "), std::string::npos)
        << "the camera thread ran until the stop";

    const auto power = lines_of(kHailoLog, "power_measurement");
    EXPECT_EQ(power, (std::vector<std::string>{
                         "hailo_stop_power_measurement 0000:03:00.00 -> 0",
                         "hailo_set_power_measurement 0000:03:00.00 0 0x7fffffff 2 -> 0",
                         "hailo_start_power_measurement 0000:03:00.00 5 0 -> 0",
                         "hailo_stop_power_measurement 0000:03:00.00 -> 0",
                     }));
    // One chip-temperature read per pass, between the start and the final stop.
    const auto all = lines_of(kHailoLog);
    size_t temps = 0;
    for (const auto& l : all) temps += l.starts_with("hailo_get_chip_temperature 0000:03:00.00 -> 0");
    EXPECT_EQ(temps, 3u);

    const auto starts = lines_of(kStandinLog);
    // Eight burnK7 starts. MatrixMultiplication is started at least twice, and every start carries
    // the same matrix arguments. hailortcli runs exactly once with the shipped HEF.
    EXPECT_EQ(count_starting(starts, "burnK7 "), 8u);
    EXPECT_GE(count_starting(starts, "MatrixMultiplication "), 2u);
    for (const auto& l : starts)
        if (l.starts_with("MatrixMultiplication ")) {
            EXPECT_TRUE(l.ends_with(" -x 4096 -y 4096 -z 4096 -i 280")) << l;
        }
    const auto hailortcli = lines_of(kStandinLog, "hailortcli ");
    ASSERT_EQ(hailortcli.size(), 1u);
    EXPECT_TRUE(
        hailortcli[0].ends_with(" run --dont-show-progress /usr/share/production/burn/hailo-burn.hef -t 4294967295"))
        << hailortcli[0];
}

// With zero seconds and no camera or Hailo, the run exits 0 and writes nothing at all.
TEST_F(ZelkBurn, ZeroSecondsStartsAndStopsAtOnce) {
    hailo_device(false);
    const auto r = run({"--time", "0", "--no-cam", "--no-hailo"}, {}, 10);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
}

// Status 101 is the FatalStop exit. The burnK7 processes are killed before the message is printed,
// and no power call is made because no device was found.
TEST_F(ZelkBurn, HailoStressWithoutADeviceIsAFatalStopAfterTheThreadsEnd) {
    hailo_device(false);
    const auto r = run({"-t", "60", "--no-cam"}, {{"ZELK_LOG", "sarn::burn=debug"}}, 10);
    EXPECT_EQ(r.status, 101) << r.output;
    const auto started = r.output.find("Starting 8 `burnK7` processes\n");
    const auto killed = r.output.find("Killing burnK7 processes\n");
    ASSERT_NE(started, std::string::npos) << r.output;
    ASSERT_NE(killed, std::string::npos) << r.output;
    EXPECT_LT(started, killed);
    // The CPU-and-GPU thread has ended, killing its processes, before the message.
    EXPECT_TRUE(r.output.ends_with("Failed to start burn: Other(\"No Hailo device found\")\n")) << r.output;
    EXPECT_TRUE(lines_of(kHailoLog, "power_measurement").empty());
}

TEST_F(ZelkBurn, FailedFinalStopEndsWithStatusOne) {
    hailo_device(true);
    // Only the second stop returns 61, so all four power calls are logged and the run ends with
    // status 1.
    const auto r = run({"-t", "1", "--no-cam"}, {{"HAILORT_STANDIN_STATUS_STOP_POWER_MEASUREMENT", "61@2"}});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with("Error: Hailo(NotFound)\n")) << r.output;
    EXPECT_EQ(lines_of(kHailoLog, "power_measurement").size(), 4u);
}

TEST_F(ZelkBurn, ZelkLogWinsOverDebug) {
    hailo_device(false);
    // An unset ZELK_LOG lets -d show debug lines. "info" hides them even with --debug. With
    // --debug, an empty or "loud" value still shows them. A targeted value shows them without -d.
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> zelk_log;
        bool debug_shown;
    } cases[] = {
        {{"-d"}, std::nullopt, true}, {{}, std::nullopt, false},   {{"--debug"}, "info", false},
        {{"--debug"}, "", true},      {{"--debug"}, "loud", true}, {{}, "sarn::base=debug", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.zelk_log ? *c.zelk_log : "(unset)") << " " << c.args.size());
        // Every stress is off and the time is 0, so the run is quick. Without a device, the debug
        // line about the missing Hailo PCI device is always a candidate to appear.
        std::vector<std::string> args = {"-t", "0", "--no-cam", "--no-cpu", "--no-gpu", "--no-hailo"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::map<std::string, std::string> env;
        if (c.zelk_log) env["ZELK_LOG"] = *c.zelk_log;
        const auto r = run(args, env, 10);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("DEBUG sarn::base: Found no Hailo PCI device\n") != std::string::npos, c.debug_shown)
            << r.output;
    }
}

// Each rejected line ends with status 2 and the --help hint. The absence of both logs afterwards
// shows that no Hailo call and no stress program ran.
TEST_F(ZelkBurn, UsageErrorsStartNothing) {
    hailo_device(true);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-t", "-5"}, {"-t", "1.5"}, {"--bogus"}, {"--no-cam=true"}}) {
        const auto r = run(args, {}, 10);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("Run with --help for more information."), std::string::npos) << r.output;
    }
    EXPECT_FALSE(fs::exists(kHailoLog));
    EXPECT_FALSE(fs::exists(kStandinLog));
}

// Help goes to standard output with status 0. The version is the only output of -V.
TEST_F(ZelkBurn, HelpAndVersion) {
    const auto help = run({"--help"}, {}, 10);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.output.starts_with("Usage: zelk-burn [OPTIONS]\n")) << help.output;
    const auto version = run({"-V"}, {}, 10);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "zelk-burn 0.1.0\n");
}

// Standard output on a terminal: the block from the second pass on, in place, then the move
// below it. The slave is raw, so the master reads the program's bytes unchanged.
TEST_F(ZelkBurn, DrawsInPlaceOnATerminal) {
    // A raw pseudo-terminal as standard output makes is_terminal true, so the block is drawn.
    hailo_device(false);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);

    // Inherited variables come first, except those the sandbox environment sets. Then the sandbox
    // values are added, so they are the ones the child sees.
    const auto env = environment({});
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {ZELK_BURN_BIN, "-t", "3", "--no-cam", "--no-cpu", "--no-gpu", "--no-hailo"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path err_file = "/tmp/pty-run.err";

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child writes its standard output to the slave and its standard error to a file. It exits
    // with 127 if execve returns.
    if (pid == 0) {
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(slave, 1);
        ::dup2(err, 2);
        ::close(master);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(slave);
    // Read until the program's end closes the last slave descriptor (EIO), at most 15 s.
    std::string bytes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // poll waits up to 100 ms at a time. A read of zero bytes, or an error such as EIO once every
    // slave descriptor is closed, ends the loop.
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(master);
    // The terminal closes as the program exits; its exit follows a moment later.
    int status = 0;
    // The child is reaped if it exits while poll_until is waiting. Otherwise it is killed and then
    // reaped.
    if (!test_helpers::poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::string err;
    for (const auto& line : lines_of(err_file)) err += line + "\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    // For -t 3 the block has three lines: time, GPU times, and the board. Passes 1 and 2 draw it
    // and move back up 3 lines with ESC [3A. The first pass does not draw, since previous_lines is
    // 0 then. The final ESC [3B moves below the block.
    const std::string board = "AFE #1: XADC: 60.0 LM73: 41.2\n";
    EXPECT_EQ(bytes, "\x1b[JTime: 001 - CPU: 45.0 - GPU 52.5\nGPU times: []\n" + board + "\x1b[3A" +
                         "\x1b[JTime: 002 - CPU: 45.0 - GPU 52.5\nGPU times: []\n" + board + "\x1b[3A" + "\x1b[3B");
}

// Standard output goes to a pipe whose read end is already closed.
TEST_F(ZelkBurn, AConsoleReaderThatGoesAwayDoesNotEndTheRun) {
    hailo_device(false);
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    ::close(console[0]);
    // Info lines from the start of every burn thread meet the closed pipe.
    sandbox::Process process(ZELK_BURN_BIN, {"-t", "2", "--no-hailo"}, environment({{"ZELK_LOG", "debug"}}),
                             console[1]);
    ::close(console[1]);
    // By POSIX, a write to a pipe with no reader raises SIGPIPE unless it is ignored. Checking
    // that no signal ended the run shows it survived those writes.
    const auto status = process.wait_for(30);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(count_starting(lines_of(kStandinLog), "burnK7 "), 8u) << "the burn ran";
}
