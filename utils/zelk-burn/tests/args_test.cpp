/*
 * Checks the command-line parser: accepted forms of each option, usage errors with status 2 and
 * their messages, the help and version texts, and how Args maps to burn options. The parse helper
 * adds the program name and captures the two output streams, so each case can compare the outcome
 * and both texts at once.
 */
#include "args.hpp"

#include <gtest/gtest.h>

#include <sstream>

using zelk_burn::Args;
using zelk_burn::Exit;

namespace {

// outcome holds either the parsed Args or an Exit carrying a status. out and err are what the
// parser wrote to each stream.
struct Parsed {
    std::variant<Args, Exit> outcome;
    std::string out;
    std::string err;
};

// Puts the program name first, in the argv[0] position, so the cases list only the arguments.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "zelk-burn");
    std::ostringstream out, err;
    auto outcome = zelk_burn::parse_args(words, out, err);
    return {outcome, out.str(), err.str()};
}

// Builds the expected Args by applying one change to a default Args.
Args with(auto change) {
    Args a;
    change(a);
    return a;
}

}  // namespace

// Only decimal --time values are accepted. A leading plus sign and leading zeros are allowed, so
// "010" gives 10 and "+0" gives 0. The top of the range is UINT64_MAX. A short option can take its
// value attached, as in -t5.
TEST(Args, AcceptedCommandLines) {
    const struct {
        std::vector<std::string> words;
        Args expected;
    } cases[] = {
        {{}, Args{}},
        {{"-t", "5"}, with([](Args& a) { a.time = 5; })},
        {{"--time", "0"}, with([](Args& a) { a.time = 0; })},
        {{"--time=42"}, with([](Args& a) { a.time = 42; })},
        {{"-t", "010"}, with([](Args& a) { a.time = 10; })},
        {{"-t", "+7"}, with([](Args& a) { a.time = 7; })},
        {{"-t", "+0"}, with([](Args& a) { a.time = 0; })},
        {{"-t", "18446744073709551615"}, with([](Args& a) { a.time = UINT64_MAX; })},
        {{"--no-cam", "--no-cpu", "--no-gpu", "--no-hailo"},
         with([](Args& a) { a.no_cam = a.no_cpu = a.no_gpu = a.no_hailo = true; })},
        {{"--embedded-controller"}, with([](Args& a) { a.embedded_controller = true; })},
        {{"-d"}, with([](Args& a) { a.debug = true; })},
        {{"--debug", "-t", "3"}, with([](Args& a) {
             a.debug = true;
             a.time = 3;
         })},
        {{"-t5", "-d"}, with([](Args& a) {
             a.debug = true;
             a.time = 5;
         })},
        // A repeated flag is still just given.
        {{"-dd", "--debug", "--no-cam", "--no-cam"}, with([](Args& a) { a.debug = a.no_cam = true; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const auto p = parse(c.words);
        ASSERT_TRUE(std::holds_alternative<Args>(p.outcome)) << p.err;
        EXPECT_EQ(std::get<Args>(p.outcome), c.expected);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "");
    }
}

// Every rejected line gives status 2, nothing on out and some text on err. The value
// 18446744073709551616 is UINT64_MAX + 1. A second -t is an error, unlike a repeated flag. The
// form -t=5 is rejected, while --time=42 is accepted.
TEST(Args, UsageErrorsEndWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "-5"},
        {"-t", "0x10"},
        {"-t", "1.5"},
        {"-t", "ten"},
        {"-t", "18446744073709551616"},
        {"-t", "99999999999999999999"},
        {"-t", "+"},
        {"-t", "++1"},
        {"-t", ""},
        {"-t", "1e3"},
        {"-t", " 5"},
        {"-t"},
        {"--time=-1"},
        {"-t", "5", "-t", "6"},
        {"-t=5"},
        {"--unknown"},
        {"-x"},
        {"extra"},
        {"-t", "5", "extra"},
        {"--debug=yes"},
        {"--no-hailo=1"},
        // A flag takes no value, not even the one it stands for, an empty one or "{}".
        {"--no-cam=true"},
        {"--no-cam="},
        {"--no-cam={}"},
        {"--no-cpu=true"},
        {"--no-gpu=true"},
        {"--debug=true"},
        {"--no-hailo=true"},
        {"--embedded-controller=true"},
        {"--no-cam=false"},
        {"-t", "5", "--debug="},
        {"--help=true"},
        {"--version="},
        {"-d=true"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(testing::PrintToString(words));
        const auto p = parse(words);
        ASSERT_TRUE(std::holds_alternative<Exit>(p.outcome));
        EXPECT_EQ(std::get<Exit>(p.outcome).status, 2);
        EXPECT_EQ(p.out, "");
        EXPECT_NE(p.err, "");
    }
}

// The expected help text must match byte for byte, including the column padding and the line break
// inside the debug entry.
TEST(Args, HelpText) {
    const std::string help =
        "Usage: zelk-burn [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  -h,--help                   Print this help message and exit\n"
        "  -V,--version                Display program version information and exit\n"
        "  -t,--time TIME=1800         Number of seconds to run\n"
        "  --no-cam                    Don't start camera stream\n"
        "  --no-cpu                    Don't stress the the CPU\n"
        "  --no-gpu                    Don't stress the the GPU\n"
        "  --no-hailo                  Don't attempt to run stress test for the Hailo\n"
        "  --embedded-controller       Show information from the embedded controller (EC)\n"
        "  -d,--debug                  Enable debug prints. Use the `ZELK_LOG` environment variable for more precise "
        "control\n"
        "\n";
    // -h ends the parse with status 0 and prints help on out, even when a valid -t 5 follows it.
    for (const char* flag : {"-h", "--help"}) {
        const auto p = parse({flag, "-t", "5"});
        ASSERT_TRUE(std::holds_alternative<Exit>(p.outcome));
        EXPECT_EQ(std::get<Exit>(p.outcome).status, 0);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.out, help);
    }
}

// The message names the option and the offending word, then adds the --help hint. For a flag, the
// word is quoted whole, as '--no-cam=true'.
TEST(Args, UsageErrorNamesTheValue) {
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"-t", "1.5"},
         "--time: invalid value '1.5': not an unsigned 64-bit decimal number\n"
         "Run with --help for more information.\n"},
        {{"-d", "--no-cam=true"},
         "--no-cam: a flag takes no value, got '--no-cam=true'\n"
         "Run with --help for more information.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(parse(c.words).err, c.err);
    }
}

// The version line goes to out with status 0.
TEST(Args, Version) {
    for (const char* flag : {"-V", "--version"}) {
        const auto p = parse({flag});
        ASSERT_TRUE(std::holds_alternative<Exit>(p.outcome));
        EXPECT_EQ(std::get<Exit>(p.outcome).status, 0);
        EXPECT_EQ(p.out, "zelk-burn 0.1.0\n");
        EXPECT_EQ(p.err, "");
    }
}

// Defaults turn on all five burn options. Setting every --no-* option turns off all of them except
// dmesg, which has no option. no_gpu alone turns off only gpu.
TEST(Args, BurnOptions) {
    auto all = zelk_burn::burn_options(Args{});
    EXPECT_TRUE(all.camera && all.cpu && all.dmesg && all.gpu && all.hailo);
    auto none = zelk_burn::burn_options(with([](Args& a) { a.no_cam = a.no_cpu = a.no_gpu = a.no_hailo = true; }));
    EXPECT_FALSE(none.camera || none.cpu || none.gpu || none.hailo);
    EXPECT_TRUE(none.dmesg);
    auto gpu_off = zelk_burn::burn_options(with([](Args& a) { a.no_gpu = true; }));
    EXPECT_TRUE(gpu_off.camera && gpu_off.cpu && gpu_off.hailo);
    EXPECT_FALSE(gpu_off.gpu);
}
