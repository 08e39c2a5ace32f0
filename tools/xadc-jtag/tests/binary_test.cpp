// The shipped program on this machine. Without a USB bus (no /dev/bus/usb)
// the reports are fixed; with one the test only checks their shape.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

// The test's own environment, appended after extra_env in every child's environment.
extern char** environ;

namespace {

struct ProgramRun {
    std::string out;
    int status;  // exit status, or -1 when the program did not exit normally
};

// Spawns XADC_JTAG_BINARY with args and returns what it wrote to stdout; stderr is not captured.
// The strings are copied because argv and envp need mutable char pointers.
ProgramRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_strings = extra_env;
    for (char** entry = environ; *entry != nullptr; ++entry) env_strings.emplace_back(*entry);
    std::vector<char*> env;
    for (auto& entry : env_strings) env.push_back(entry.data());
    env.push_back(nullptr);

    std::vector<char*> argv;
    std::string program = XADC_JTAG_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child apart from the dup2 copy on stdout;
    // otherwise the child would hold a write end and the read loop would not see end of file.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {"pipe failed", -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close before reading, or the read never returns 0.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return {"spawn failed", -1};
    }
    std::string out;
    char buffer[4096];
    // Draining before waitpid keeps a child that writes more than the pipe holds from blocking
    // forever.
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    // A child killed by a signal reports -1.
    return {out, WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1};
}

// With a bus present real devices may answer, so only the shape of the output can be checked.
bool machine_has_usb() { return std::filesystem::exists("/dev/bus/usb"); }

TEST(ShippedProgram, ListOnAMachineWithoutUsbReportsNoDevices) {
    const auto run = run_program({"-d"});
    if (machine_has_usb()) {
        EXPECT_TRUE(run.out.starts_with("Number of hi-speed devices=")) << run.out;
        // 255 is allowed because a failed count or a failure at the final entry ends -d with that
        // status.
        EXPECT_TRUE(run.status == 0 || run.status == 255) << run.status;
        GTEST_SKIP() << "this machine has a USB bus; only the shape of -d was checked";
    }
    EXPECT_EQ(run.out, "Number of hi-speed devices=0\n");
    EXPECT_EQ(run.status, 0);
}

TEST(ShippedProgram, IdcodeWithoutABridgeReportsDeviceNotFound) {
    const auto run = run_program({"-i"});
    EXPECT_NE(run.status, -1) << "did not exit normally";
    if (machine_has_usb()) {
        EXPECT_TRUE(run.out.starts_with("IDCODE=") ||
                    run.out.find("JTAG Error Status Message is:") != std::string::npos)
            << run.out;
        GTEST_SKIP() << "this machine has a USB bus; only the shape of -i was checked";
    }
    EXPECT_EQ(run.out, "JTAG Error Status Message is:Device not found.\n");
    EXPECT_EQ(run.status, 255);
}

TEST(ShippedProgram, ExitStatusesAreZeroAnd255) {
    EXPECT_EQ(run_program({"-v"}).out, "Version 1.0\n");
    EXPECT_EQ(run_program({"-v"}).status, 0);
    // 100 is above max_unit, 99.
    const auto refused = run_program({"100", "-x"});
    EXPECT_EQ(refused.out, "Invalid unit no. (must be in range 0-99))\n");
    EXPECT_EQ(refused.status, 255);
    const auto none = run_program({});
    EXPECT_EQ(none.out, "Too few arguments\n");
    EXPECT_EQ(none.status, 255);
}

// The USB library failing to start is a failed listing for -d and an absent
// device for everything that opens one.
TEST(ShippedProgram, UsbStartFailureIsReportedAndFails) {
    // The preload library goes in front of the inherited entries through extra_env.
    const std::vector<std::string> env{std::string("LD_PRELOAD=") + XADC_USB_START_FAILS_PRELOAD};
    const auto list = run_program({"-d"}, env);
    // The count line still shows 0 before the error, as list_devices prints it first; -i gets
    // device_not_found because open_unit maps any failed lookup to that status.
    EXPECT_EQ(list.out,
              "Number of hi-speed devices=0\n"
              "JTAG Error Status Message is:USB library could not be started.\n");
    EXPECT_EQ(list.status, 255);
    const auto idcode = run_program({"-i"}, env);
    EXPECT_EQ(idcode.out, "JTAG Error Status Message is:Device not found.\n");
    EXPECT_EQ(idcode.status, 255);
}

}  // namespace
