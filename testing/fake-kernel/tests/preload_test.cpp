// The fake kernel preloaded into a separate program, configured from a description file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// status is pclose's wait status, or -1 when popen fails; out is the command's standard output.
struct Run {
    int status;
    std::string out;
};

// Runs the command through the shell and reads its output to EOF before pclose waits for it.
Run run(const std::string& command) {
    Run r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

// Writes the text to a new mkstemp file and returns its name; each test unlinks it.
std::string write_temp(const std::string& text) {
    char name[] = "/tmp/fk-description-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return name;
}

std::string preload_env(const std::string& description) {
    // Adjacent literals join the build-time macros into one library path, and the result is an
    // environment prefix for a shell command line.
    return "LD_PRELOAD=" ZELK_PRELOAD_PREFIX FAKE_KERNEL_LIB " FAKE_KERNEL_CONFIG=" + description + " ";
}

}  // namespace

TEST(FakeKernelPreload, AnswersTheDescribedNode) {
    const auto description = write_temp(R"({"devices": [{"path": "/dev/video7", "driver": "vx", "card": "sensor 0",
        "capabilities": "0x84200001"}]})");
    // 2>&1 folds error messages into out, so both the probe's line and open's error can be
    // compared.
    const auto r = run(preload_env(description) + V4L2_PROBE " /dev/video7 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "vx sensor 0 0x84200001\n");
    const auto missing = run(preload_env(description) + V4L2_PROBE " /dev/video8 2>&1");
    EXPECT_NE(missing.status, 0);
    EXPECT_EQ(missing.out, "open: No such file or directory\n") << "other paths reach the real system";
    unlink(description.c_str());
}

TEST(FakeKernelPreload, ABrokenDescriptionStopsTheProgram) {
    const auto description = write_temp("{\"devices\": [");
    const auto r = run(preload_env(description) + V4L2_PROBE " /dev/video7 2>&1");
    // A description that does not parse makes the preloaded library end the program with status 99
    // and a message.
    EXPECT_EQ(WEXITSTATUS(r.status), 99);
    EXPECT_NE(r.out.find("fake-kernel: cannot load"), std::string::npos) << r.out;
    unlink(description.c_str());
}
