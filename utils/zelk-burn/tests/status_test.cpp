/*
 * Tests format_status, which turns a StatusReadings into the text of the status block and its line
 * count. The table cases cover GPU times, AFE boards with any mix of sensors, Hailo temperatures
 * and controller values, each checked against the exact text. Every case also checks that lines
 * equals the number of newlines. The remaining tests cover the zero padding of the elapsed time
 * and a very long GPU times line.
 */
#include "status.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using zelk_burn::BoardTemps;
using zelk_burn::StatusReadings;

namespace {

// Elapsed 7, CPU 45.3 and GPU 51.0 with nothing else set give the two-line bare block.
StatusReadings base() {
    StatusReadings r;
    r.elapsed = 7;
    r.cpu = 45.3f;
    r.gpu = 51.0f;
    return r;
}

// The newline count serves as the independent expected value for the block's line count.
size_t newlines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(StatusBlock, Texts) {
    const struct {
        const char* name;
        StatusReadings readings;
        std::string text;
    } cases[] = {
        {"bare", base(), "Time: 007 - CPU: 45.3 - GPU 51.0\nGPU times: []\n"},
        {"gpu times",
         [] {
             auto r = base();
             r.gpu_times = {12, 13};
             return r;
         }(),
         "Time: 007 - CPU: 45.3 - GPU 51.0\nGPU times: [12, 13]\n"},
        {"both sensors, only LM73, none",
         [] {
             auto r = base();
             // Board 3 has no sensors and still gets its "AFE #3: " line. 41.25 is printed as
             // 41.2, and board number 255 is printed without padding.
             r.boards = {BoardTemps{1, {{"XADC", 60.2f}, {"LM73", 41.5f}}}, BoardTemps{2, {{"LM73", 41.25f}}},
                         BoardTemps{3, {}}, BoardTemps{255, {{"XADC", 5.0f}}}};
             return r;
         }(),
         "Time: 007 - CPU: 45.3 - GPU 51.0\nGPU times: []\n"
         "AFE #1: XADC: 60.2 LM73: 41.5\nAFE #2: LM73: 41.2\nAFE #3: \nAFE #255: XADC: 5.0\n"},
        {"hailo",
         [] {
             auto r = base();
             r.hailo = sarn::ChipTemperature{48.1f, 47.9f, 1};
             return r;
         }(),
         "Time: 007 - CPU: 45.3 - GPU 51.0\nGPU times: []\nHailo: ts0: 48.1 - ts1: 47.9\n"},
        {"controller names to and over 16, values over 5 digits",
         [] {
             auto r = base();
             // The expected text lists the entries by name rather than in the order given. Names
             // are padded to 16 columns and longer names are printed whole. Values are
             // right-aligned in 5 columns, and wider values are printed whole.
             r.controller = sarn::EcValues{
                 {"VOLT_OUT (CPU)", 1203}, {"A", 7}, {"EXACTLY_16_CHARS", 45}, {"LONGER_THAN_16_CHARS", 123456}};
             return r;
         }(),
         "Time: 007 - CPU: 45.3 - GPU 51.0\nGPU times: []\nEmbedded Controller:\n"
         "\tA               :     7\n"
         "\tEXACTLY_16_CHARS:    45\n"
         "\tLONGER_THAN_16_CHARS: 123456\n"
         "\tVOLT_OUT (CPU)  :  1203\n"},
        {"controller without readings",
         [] {
             auto r = base();
             // An empty controller reading still prints the "Embedded Controller:" header line.
             r.controller = sarn::EcValues{};
             return r;
         }(),
         "Time: 007 - CPU: 45.3 - GPU 51.0\nGPU times: []\nEmbedded Controller:\n"},
        {"everything",
         [] {
             auto r = base();
             // An elapsed value of more than three digits is printed whole. The temperatures are
             // rounded to one decimal: 5.04 becomes 5.0, 100.04 becomes 100.0, 60.25 becomes 60.2
             // and 41.75 becomes 41.8, as the expected text shows.
             r.elapsed = 1234;
             r.cpu = 5.04f;
             r.gpu = 100.04f;
             r.gpu_times = {1};
             r.boards = {BoardTemps{4, {{"XADC", 60.25f}, {"LM73", 41.75f}}}};
             r.hailo = sarn::ChipTemperature{-1.5f, 0.0f, 1};
             r.controller = sarn::EcValues{{"TEMP_A", 45}};
             return r;
         }(),
         "Time: 1234 - CPU: 5.0 - GPU 100.0\nGPU times: [1]\nAFE #4: XADC: 60.2 LM73: 41.8\n"
         "Hailo: ts0: -1.5 - ts1: 0.0\nEmbedded Controller:\n\tTEMP_A          :    45\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto block = zelk_burn::format_status(c.readings);
        EXPECT_EQ(block.text, c.text);
        EXPECT_EQ(block.lines, newlines(block.text));
    }
}

// The elapsed time is padded with zeros to three digits. 1800 needs four digits and is printed
// unchanged.
TEST(StatusBlock, ElapsedIsZeroPaddedToThreeDigits) {
    for (auto [elapsed, text] : {std::pair<uint64_t, const char*>{0, "Time: 000 "},
                                 {7, "Time: 007 "},
                                 {99, "Time: 099 "},
                                 {999, "Time: 999 "},
                                 {1800, "Time: 1800 "}}) {
        auto r = base();
        r.elapsed = elapsed;
        EXPECT_TRUE(zelk_burn::format_status(r).text.starts_with(text)) << elapsed;
    }
}

// 200 values of 12345 make a line over 1000 characters. It is not wrapped, so the block stays at
// two lines.
TEST(StatusBlock, LongGpuTimesLineIsOneLine) {
    auto r = base();
    r.gpu_times.assign(200, 12345);
    const auto block = zelk_burn::format_status(r);
    EXPECT_EQ(block.lines, 2);
    EXPECT_GT(block.text.size(), 1000u);
}
