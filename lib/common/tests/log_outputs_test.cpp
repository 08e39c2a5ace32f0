/*
 * Tests the log outputs. ConsoleSink formats plain or coloured lines and writes them through its
 * own writer and queue, counting lines a slow or absent reader could not take. JsonLinesSink
 * writes one JSON object per line to a descriptor it owns. TeeSink hands each record to both, and
 * open_log_file, console_output and install_outputs assemble a program's outputs. A fixed clock
 * makes every timestamp identical. Pipes and temporary directories capture what was written, and
 * account_for checks that each console line is either whole or reported as dropped. The last test
 * runs log-exit-child in separate processes to log while they exit.
 */
#include "common/log_outputs.hpp"

#include "common/process.hpp"
#include "testing/poll.hpp"
#include "testing/signal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono;
using common::UniqueFd;
using common::log::Level;
using common::log::LevelFilter;
using common::log::Record;

namespace {

// The sub-microsecond part checks that timestamps are cut to microseconds.
const system_clock::time_point kTime =
    sys_days{2026y / 12 / 15} + 5h + 26min + 27s + 123456us + 789ns;  // the nanoseconds are dropped

// Every record then carries the same instant, so whole lines can be compared byte for byte.
common::log::Clock fixed_clock() {
    return [] { return kTime; };
}

// Reads a descriptor to its end, blocking or not.
std::string read_to_end(int fd) {
    // A read of 0 is end of file and ends the loop, as does any error other than EAGAIN. EAGAIN on
    // a non-blocking descriptor waits instead of spinning.
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
            return out;
        } else {
            // A timeout of -1 blocks until data or hang-up arrives.
            pollfd in{fd, POLLIN, 0};
            ::poll(&in, 1, -1);
        }
    }
}

// Both ends are close-on-exec so a spawned child does not inherit them and keep the pipe open; a
// test cannot go on without the pipe, hence the abort.
struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    // Everything written so far; closes the write end.
    std::string drain() {
        // The write end must close first, or the read would wait forever for a writer that is this
        // object itself.
        write.reset();
        return read_to_end(read.get());
    }
};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, which needs the writable buffer of a std::string.
        std::string name = (std::filesystem::temp_directory_path() / "log-outputs-XXXXXX").string();
        if (!::mkdtemp(name.data())) std::abort();
        path = name;
    }
    // remove_all takes the files the test created along with the directory.
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line runs.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline strips each '\n' but still returns a final piece with no newline, so a cut-off tail
    // shows up as a line; callers check the trailing newline separately.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Record record(Level level, std::string_view target, std::string_view message) {
    // The file and line recorded are this helper's, which no expected output depends on.
    return Record{level, target, message, __FILE__, __LINE__};
}

// What became of lines 0, 1, ... on a console that could not take them all: each line is
// `expected(i)` whole, in order, or lost and counted by a report before the lines after it.
struct Accounted {
    // shown counts intact lines, dropped sums the counts in reports, and reports counts the report
    // lines themselves.
    size_t shown = 0, dropped = 0, reports = 0;
};
Accounted account_for(const std::vector<std::string>& lines, const std::function<std::string(int)>& expected) {
    const std::string report_prefix = "2026-12-15T05:26:27.123456Z  WARN common::log: Dropped ";
    Accounted out;
    int next = 0;
    for (const auto& line : lines) {
        if (line.starts_with(report_prefix)) {
            size_t count = 0;
            const auto rest = line.substr(report_prefix.size());
            EXPECT_EQ(std::sscanf(rest.c_str(), "%zu", &count), 1) << line;
            EXPECT_EQ(rest, fmt::format("{} {} that the console could not take", count, count == 1 ? "line" : "lines"));
            out.dropped += count;
            next += static_cast<int>(count);
            ++out.reports;
            continue;
        }
        // A line that is not exactly expected(next) is either a piece of a line or one out of
        // order.
        if (line != expected(next)) {
            // A fragment or a line out of order; the rest would only repeat it.
            ADD_FAILURE() << "expected line " << next << ", got: " << line.substr(0, 80) << "...";
            return out;
        }
        ++next;
        ++out.shown;
    }
    return out;
}

// The soft limit of the file size for one scope: writes past it are cut short, then refused.
struct FileSizeLimit {
    // The limit in force at construction, restored by lift and by the destructor.
    rlimit saved{};
    test_helpers::ScopedSignal quiet{SIGXFSZ, SIG_IGN};  // EFBIG rather than the end of the process
    FileSizeLimit() { ::getrlimit(RLIMIT_FSIZE, &saved); }
    // Only the soft limit changes; the hard limit stays the saved one, so bytes must not exceed
    // it.
    void set(rlim_t bytes) {
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &saved); }
    ~FileSizeLimit() { lift(); }
};

// The sanitizers' options of this run, their reports sent to files under `prefix`.
std::string options_with_log(const char* name, const std::string& prefix) {
    // A value the run already has is kept and log_path is appended after ':'. Unset or empty gives
    // just "NAME=log_path=P". The result is an argument for env.
    const char* given = std::getenv(name);
    std::string value = given && *given ? std::string(given) + ":" : "";
    return fmt::format("{}={}log_path={}", name, value, prefix);
}

}  // namespace

// Times are UTC with exactly six fractional digits and a Z, truncated rather than rounded:
// 999999999 ns shows .999999. The leap day is handled, and a time 1 µs before the epoch shows the
// previous second with .999999, not a negative fraction.
TEST(LogTimestamp, Rfc3339UtcWithMicroseconds) {
    EXPECT_EQ(common::log::format_timestamp(kTime), "2026-12-15T05:26:27.123456Z");
    EXPECT_EQ(common::log::format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(common::log::format_timestamp(sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999999ns),
              "2024-02-29T23:59:59.999999Z");
    EXPECT_EQ(common::log::format_timestamp(system_clock::time_point{} - 1us), "1969-12-31T23:59:59.999999Z");
}

// A plain line is timestamp, level right-aligned to five columns (" WARN", " INFO"), target, ':',
// message and newline. The coloured form dims the timestamp, target and colon with SGR 2. It
// colours the level with red 31, yellow 33, green 32, blue 34 or magenta 35, and resets after each
// part.
TEST(ConsoleSink, GoldenLinesPlainAndColoured) {
    struct Case {
        Level level;
        const char* plain;
        const char* coloured;
    } cases[] = {
        {Level::Error, "2026-12-15T05:26:27.123456Z ERROR vorn_dut: Burn already running\n",
         "\x1b[2m2026-12-15T05:26:27.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvorn_dut\x1b[0m\x1b[2m:\x1b[0m Burn "
         "already running\n"},
        {Level::Warn, "2026-12-15T05:26:27.123456Z  WARN vorn_dut: Burn already running\n",
         "\x1b[2m2026-12-15T05:26:27.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mvorn_dut\x1b[0m\x1b[2m:\x1b[0m Burn "
         "already running\n"},
        {Level::Info, "2026-12-15T05:26:27.123456Z  INFO vorn_dut: Burn already running\n",
         "\x1b[2m2026-12-15T05:26:27.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mvorn_dut\x1b[0m\x1b[2m:\x1b[0m Burn "
         "already running\n"},
        {Level::Debug, "2026-12-15T05:26:27.123456Z DEBUG vorn_dut: Burn already running\n",
         "\x1b[2m2026-12-15T05:26:27.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m \x1b[2mvorn_dut\x1b[0m\x1b[2m:\x1b[0m Burn "
         "already running\n"},
        {Level::Trace, "2026-12-15T05:26:27.123456Z TRACE vorn_dut: Burn already running\n",
         "\x1b[2m2026-12-15T05:26:27.123456Z\x1b[0m \x1b[35mTRACE\x1b[0m \x1b[2mvorn_dut\x1b[0m\x1b[2m:\x1b[0m Burn "
         "already running\n"},
    };
    for (const auto& c : cases) {
        for (bool colour : {false, true}) {
            Pipe pipe;
            {
                // A Trace filter lets every level through, so only formatting is tested.
                common::log::ConsoleSink sink(pipe.write.get(), common::log::Filter(LevelFilter::Trace), colour,
                                              fixed_clock());
                sink.write(record(c.level, "vorn_dut", "Burn already running"));
            }  // its writer has finished
            // The pipe is read only after the sink is gone, when everything it queued has been
            // written.
            EXPECT_EQ(pipe.drain(), colour ? c.coloured : c.plain);
        }
    }
}

// last_words returns false and writes nothing for a descriptor that is not the sink's own. On its
// own descriptor the text follows the lines already queued. A record written afterwards never
// appears, while a second last_words still does.
TEST(ConsoleSink, LastWordsAreTheLastLinesItTakes) {
    Pipe pipe;
    {
        common::log::ConsoleSink sink(pipe.write.get(), common::log::Filter(LevelFilter::Trace), false, fixed_clock());
        sink.write(record(Level::Warn, "vorn_dut", "before"));
        // Adding 100 just gives some other descriptor number.
        EXPECT_FALSE(sink.last_words(pipe.write.get() + 100, "elsewhere\n"));
        EXPECT_TRUE(sink.last_words(pipe.write.get(), "Error: first\n"));
        sink.write(record(Level::Error, "vorn_dut", "after"));
        EXPECT_TRUE(sink.last_words(pipe.write.get(), "Error: second\n"));
    }
    EXPECT_EQ(pipe.drain(), "2026-12-15T05:26:27.123456Z  WARN vorn_dut: before\nError: first\nError: second\n");
}

// The filter decides before anything is formatted: sarn::base=off hides even an Error. A record
// that passes has its invalid byte replaced with U+FFFD.
TEST(ConsoleSink, ShowsOnlyWhatTheFilterPassesAndRepairsUtf8) {
    Pipe pipe;
    auto parsed = common::log::parse_filter("sarn::base=off,sarn=debug,warn", LevelFilter::Warn);
    {
        common::log::ConsoleSink sink(pipe.write.get(), parsed.filter, false, fixed_clock());
        sink.write(record(Level::Debug, "sarn::eeprom", "shown"));
        sink.write(record(Level::Error, "sarn::base", "hidden"));
        sink.write(record(Level::Info, "vorn_dut", "hidden"));
        sink.write(record(Level::Warn, "vorn_dut", "bad \xFF byte"));
    }
    EXPECT_EQ(pipe.drain(),
              "2026-12-15T05:26:27.123456Z DEBUG sarn::eeprom: shown\n"
              "2026-12-15T05:26:27.123456Z  WARN vorn_dut: bad \xEF\xBF\xBD byte\n");
}

TEST(ConsoleSink, ControlCharactersFromAnyTextAreWrittenAsVisibleEscapes) {
    const struct {
        const char* name;
        std::string_view message;
        std::string_view shown;
    } cases[] = {
        {"a forged line", "/x\r\n2026-12-15T05:26:27.123456Z ERROR vorn_dut: Burn failed",
         R"(/x\r\n2026-12-15T05:26:27.123456Z ERROR vorn_dut: Burn failed)"},
        {"erase the line", "/\x1b[2K\r", R"(/\x1b[2K\r)"},
        {"clear the screen", "\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
        {"clipboard write", "\x1b]52;c;aGVsbG8=\x07", R"(\x1b]52;c;aGVsbG8=\x07)"},
        {"NUL and the other C0 bytes", std::string_view("a\0b\x01\x08\x0b\x0c\x1f", 8),
         R"(a\x00b\x01\x08\x0b\x0c\x1f)"},
        {"DEL", "a\x7f", R"(a\x7f)"},
        {"C1 controls",
         "\xC2\x9B"
         "2J \xC2\x80 \xC2\x9F",
         R"(\u{9b}2J \u{80} \u{9f})"},
        {"tab and printable text pass", "a\tb \xC2\xA0 \xC3\xA9 \xE2\x82\xAC ~ \\",
         "a\tb \xC2\xA0 \xC3\xA9 \xE2\x82\xAC ~ \\"},
        {"bad bytes are repaired first", "\xC2\x1b \xFF", "\xEF\xBF\xBD\\x1b \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = record(Level::Warn, "vorn_dut", c.message);
        EXPECT_EQ(common::log::format_console_line(r, kTime, false),
                  fmt::format("2026-12-15T05:26:27.123456Z  WARN vorn_dut: {}\n", c.shown));
        EXPECT_EQ(common::log::format_console_line(r, kTime, true),
                  fmt::format("\x1b[2m2026-12-15T05:26:27.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mvorn_dut\x1b[0m"
                              "\x1b[2m:\x1b[0m {}\n",
                              c.shown));
    }
    // The target is escaped the same way as the message.
    EXPECT_EQ(common::log::format_console_line(record(Level::Info, "a\nb", "m"), kTime, false),
              "2026-12-15T05:26:27.123456Z  INFO a\\nb: m\n");
    // The file keeps its own JSON escapes, byte for byte.
    EXPECT_EQ(common::log::format_json_line(record(Level::Warn, "vorn_dut", "/\x1b[2K\r\n\x7f\xC2\x9B"), kTime),
              R"({"timestamp":"2026-12-15T05:26:27.123456Z","level":"WARN","fields":{"message":"/\u001b[2K\r\n)"
              "\x7f\xC2\x9B"
              R"("},"target":"vorn_dut"})"
              "\n");
}

// A queue bound of 16 * 1024 is passed as the fifth argument. 600 lines of about 1 KB go into a
// pipe nobody reads yet, and the logging thread must finish within 10 s. Afterwards every line is
// shown or counted, at least one drop report appears, and fewer than 200 lines got through.
TEST(ConsoleSink, AConsoleNobodyReadsNeverBlocksTheLoggingThread) {
    constexpr int kLines = 600;
    const std::string padding(1000, 'x');
    Pipe pipe;
    std::atomic<bool> done{false};
    auto sink = std::make_shared<common::log::ConsoleSink>(pipe.write.get(), common::log::Filter(LevelFilter::Info),
                                                           false, fixed_clock(), 16 * 1024);
    // From here only the sink's duplicate keeps the pipe open, so the reader sees end of file once
    // the sink is destroyed.
    pipe.write.reset();  // the sink writes through its own duplicate
    std::thread logger([&] {
        for (int i = 0; i < kLines; ++i)
            sink->write(record(Level::Warn, "vorn_dut", fmt::format("line {} {}", i, padding)));
        done = true;
    });
    // poll_until returns whether the condition came true before the limit.
    const bool in_time = test_helpers::poll_until([&] { return done.load(); }, 10s);
    // Read now in any case, so that a logger blocked in write(2) comes free.
    std::string text;
    // Reading starts before the join so a blocked logger can finish and the join cannot hang.
    std::thread reader([&] { text = read_to_end(pipe.read.get()); });
    logger.join();
    EXPECT_TRUE(in_time) << "the logging thread waited for the console";
    // After flush the queue is empty, so this line must arrive last, which is checked below.
    sink->flush();
    sink->write(record(Level::Warn, "vorn_dut", "after the console drained"));
    // Dropping the last owner destroys the sink, whose writer then finishes and closes the pipe.
    sink.reset();  // its writer ends and closes the pipe
    reader.join();

    // Whole lines in order, and a count of the lost ones wherever lines were lost.
    auto lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "2026-12-15T05:26:27.123456Z  WARN vorn_dut: after the console drained");
    // The final line is checked on its own; account_for sees only the numbered ones.
    lines.pop_back();
    const auto got = account_for(lines, [&](int i) {
        return fmt::format("2026-12-15T05:26:27.123456Z  WARN vorn_dut: line {} {}", i, padding);
    });
    EXPECT_GE(got.reports, 1u);
    EXPECT_EQ(got.shown + got.dropped, static_cast<size_t>(kLines));
    // At most the pipe and the queue's worth waited.
    EXPECT_LT(got.shown, 200u);
}

// Lines longer than PIPE_BUF may be written partly, and a non-blocking descriptor returns EAGAIN
// instead of waiting. Both must still end as whole lines or counted drops. The reader stalls 300
// ms so early lines are lost. The writer pauses 400 ms before the last three, so the drained
// console must show them.
TEST(ConsoleSink, EveryLineGoesOutWholeOrIsCountedAlsoWhenTheDescriptorIsNonBlocking) {
    constexpr int kLines = 200, kLater = 3;
    const struct {
        const char* name;
        bool non_blocking;  // set by another process sharing the pipe, say
        size_t padding;
    } cases[] = {
        {"blocking, short lines", false, 3000},
        {"non-blocking, short lines", true, 3000},
        {"blocking, lines over PIPE_BUF", false, 3 * PIPE_BUF},
        {"non-blocking, lines over PIPE_BUF", true, 3 * PIPE_BUF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string padding(c.padding, 'x');
        Pipe pipe;
        // O_NONBLOCK is added to whatever flags the pipe already has, so the later check compares
        // against the exact set.
        const int flags = ::fcntl(pipe.write.get(), F_GETFL) | (c.non_blocking ? O_NONBLOCK : 0);
        ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, flags), 0);
        std::string text;
        std::thread reader([&] {
            std::this_thread::sleep_for(300ms);  // stalls, then drains
            text = read_to_end(pipe.read.get());
        });
        {
            common::log::ConsoleSink sink(pipe.write.get(), common::log::Filter(LevelFilter::Info), false,
                                          fixed_clock());
            for (int i = 0; i < kLines + kLater; ++i) {
                if (i == kLines) std::this_thread::sleep_for(400ms);  // the reader drains meanwhile
                sink.write(record(Level::Warn, "vorn_dut", fmt::format("line {} {}", i, padding)));
            }
        }  // waits for the queue and the count
        // Whatever the sink did with the descriptor while writing, the flags are back as they
        // were.
        EXPECT_EQ(::fcntl(pipe.write.get(), F_GETFL), flags) << "the flags are left as they were";
        pipe.write.reset();
        reader.join();

        // A trailing newline means the last line was not cut off.
        ASSERT_TRUE(text.ends_with("\n"));
        const auto got = account_for(lines_of(text), [&](int i) {
            return fmt::format("2026-12-15T05:26:27.123456Z  WARN vorn_dut: line {} {}", i, padding);
        });
        EXPECT_EQ(got.shown + got.dropped, static_cast<size_t>(kLines + kLater));
        EXPECT_GE(got.reports, 1u) << "the stall lost lines";
        // At least the kLater lines written after the drain appear.
        EXPECT_GE(got.shown, static_cast<size_t>(kLater));
    }
}

// With the read end gone, each console write fails with EPIPE. SIGPIPE is set to its default
// first, so the test process itself would be killed unless console_output ignores it. The console
// stops, while TeeSink still gives the file all 50 lines.
TEST(ConsoleSink, AGoneReaderEndsTheConsoleOnlyAndTheFileKeepsEveryLine) {
    test_helpers::ScopedSignal default_sigpipe(SIGPIPE, SIG_DFL);
    Pipe console, file;
    console.read.reset();
    auto json = std::make_shared<common::log::JsonLinesSink>(std::move(file.write), fixed_clock());
    std::string stored;
    // The file pipe is drained concurrently so it never fills; end of file comes when the sink
    // closes the write end it took over.
    std::thread reader([&] { stored = file.drain(); });
    {
        auto out = common::log::console_output(console.write.get(), common::log::filter_from_env(LevelFilter::Info));
        // The output must keep its own descriptor, since the test's copy closes here.
        console.write.reset();
        common::log::TeeSink tee(out, std::move(json));
        for (int i = 0; i < 50; ++i) tee.write(record(Level::Warn, "vorn_dut", fmt::format("event {}", i)));
        tee.flush();
        struct sigaction now{};
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << "the programs' console ignores SIGPIPE";
    }
    reader.join();
    const auto lines = lines_of(stored);
    ASSERT_EQ(lines.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(nlohmann::json::parse(lines[i])["fields"]["message"], fmt::format("event {}", i));
}

// Any non-empty NO_COLOR turns colour off, even "0"; only unset or empty keeps it.
TEST(NoColor, EmptyOrUnsetMeansColour) {
    EXPECT_TRUE(common::log::colour_wanted(nullptr));
    EXPECT_TRUE(common::log::colour_wanted(""));
    EXPECT_FALSE(common::log::colour_wanted("1"));
    EXPECT_FALSE(common::log::colour_wanted("0"));
}

TEST(JsonLinesSink, GoldenLineEscapesAndTakesEveryLevel) {
    Pipe pipe;
    {
        common::log::JsonLinesSink sink(std::move(pipe.write), fixed_clock());
        sink.write(record(Level::Info, "vorn_dut", "Got request for /ready from 127.0.0.1:50000"));
        sink.write(record(Level::Trace, "sarn::burn", "q\"b\\s\n\t\x01/\xC3\xA9\xFF"));
    }  // the sink owns the write end: dropping it ends the stream
    const auto text = pipe.drain();
    EXPECT_EQ(
        text,
        R"({"timestamp":"2026-12-15T05:26:27.123456Z","level":"INFO","fields":{"message":"Got request for /ready from 127.0.0.1:50000"},"target":"vorn_dut"})"
        "\n"
        R"({"timestamp":"2026-12-15T05:26:27.123456Z","level":"TRACE","fields":{"message":"q\"b\\s\n\t\u0001/)"
        "\xC3\xA9\xEF\xBF\xBD"
        R"("},"target":"sarn::burn"})"
        "\n");
    for (const auto& line : lines_of(text)) {
        const auto value = nlohmann::ordered_json::parse(line);
        std::vector<std::string> keys;
        for (const auto& [key, member] : value.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    }
}

TEST(JsonLinesSink, ALineTheFileCannotTakeIsCutBackAndCountedWhenLinesFitAgain) {
    TempDir dir;
    const auto path = dir.path / "server.log";
    auto fd = common::log::open_log_file(path.string());
    ASSERT_TRUE(fd.has_value()) << fd.error().debug();
    common::log::JsonLinesSink sink(std::move(*fd), fixed_clock());
    FileSizeLimit limit;
    const std::string wide =
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // a cut lands inside a character
    auto line = [&](int i) {
        return common::log::format_json_line(record(Level::Info, "vorn_dut", fmt::format("{} {}", i, wide)), kTime);
    };
    auto report = [](const char* count) {
        return fmt::format(
            R"({{"timestamp":"2026-12-15T05:26:27.123456Z","level":"WARN","fields":{{"message":"Dropped {} that the log file could not take"}},"target":"common::log"}})"
            "\n",
            count);
    };
    const struct {
        const char* name;
        int refused;  // lines written while the file takes only half of the next one
        const char* count;
    } cases[] = {{"two lines lost", 2, "2 lines"}, {"one line lost", 1, "1 line"}};
    std::string expected;
    int next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.write(record(Level::Info, "vorn_dut", fmt::format("{} {}", next, wide)));
        expected += line(next++);
        ASSERT_EQ(read_file(path), expected);
        // The file takes the next line up to the middle of its first two-byte character.
        limit.set(expected.size() + line(next).find("\xC3\xA9") + 1);
        for (int i = 0; i < c.refused; ++i)
            sink.write(record(Level::Info, "vorn_dut", fmt::format("{} {}", next++, wide)));
        EXPECT_EQ(read_file(path), expected) << "nothing of a refused line stays";
        limit.lift();
        sink.write(record(Level::Info, "vorn_dut", fmt::format("{} {}", next, wide)));
        expected += report(c.count) + line(next++);
        EXPECT_EQ(read_file(path), expected);
    }
    // Every stored line, reports included, is valid JSON.
    for (const auto& stored : lines_of(read_file(path))) EXPECT_TRUE(nlohmann::json::accept(stored)) << stored;
}

// 8 threads log 500 records each through the global sink. Even ones are Info and reach both
// outputs; odd ones are Debug and pass only to the file, since the console filter is Info. The
// console must hold exactly the 2000 coloured even lines and the file all 4000, each once and
// whole.
TEST(TeeSink, ConcurrentEventsAreWrittenWholeToBothOutputs) {
    constexpr int kThreads = 8;
    constexpr int kEvents = 500;
    TempDir dir;
    const auto file = dir.path / "server.log";
    auto fd = common::log::open_log_file(file.string());
    ASSERT_TRUE(fd.has_value()) << fd.error().debug();

    Pipe pipe;
    // Released so the Pipe does not close it; it is closed by hand once the sinks are gone.
    const int console_fd = pipe.write.release();  // the reader sees EOF once this is closed below
    std::string console;
    std::thread reader([&] { console = pipe.drain(); });
    {
        auto tee = std::make_shared<common::log::TeeSink>(
            // A queue for every line: what is tested here is that lines stay whole.
            std::make_shared<common::log::ConsoleSink>(console_fd, common::log::Filter(LevelFilter::Info), true,
                                                       fixed_clock(), 4 << 20),
            std::make_shared<common::log::JsonLinesSink>(std::move(*fd), fixed_clock()));
        common::log::Capture restore;  // puts the previous sink and level back afterwards
        common::log::set_sink(tee);
        // The global level is raised so Debug records reach the tee at all.
        common::log::set_max_level(Level::Trace);
        // Long lines, so that a line written in pieces would show.
        const std::string padding(600, 'x');
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEvents; ++i) {
                    if (i % 2 == 0)
                        ZLOG_INFO("vorn_dut", "thread {} event {} {}", t, i, padding);
                    else
                        ZLOG_DEBUG("sarn::burn", "thread {} event {} {}", t, i, padding);
                }
            });
        for (auto& thread : threads) thread.join();
    }
    ::close(console_fd);
    reader.join();

    std::set<std::string> expected_console, expected_file;
    const std::string padding(600, 'x');
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEvents; ++i) {
            const auto message = fmt::format("thread {} event {} {}", t, i, padding);
            // Each record is rebuilt and formatted with the functions under test, so comparisons
            // are exact with the fixed clock.
            const auto r = record(i % 2 ? Level::Debug : Level::Info, i % 2 ? "sarn::burn" : "vorn_dut", message);
            expected_file.insert(common::log::format_json_line(r, kTime));
            if (i % 2 == 0) expected_console.insert(common::log::format_console_line(r, kTime, true));
        }

    // A multiset of lines catches duplicates through its size; the set comparison catches missing
    // lines and fragments.
    auto check = [](const std::string& text, const std::set<std::string>& expected) {
        std::multiset<std::string> got;
        for (auto& line : lines_of(text)) got.insert(line + "\n");
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    };
    check(console, expected_console);
    const auto log = read_file(file);
    check(log, expected_file);
    for (const auto& line : lines_of(log)) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// A symbolic link as the final component is refused with ELOOP, whether it points at a file or at
// nothing. The file it names keeps its contents, and nothing is created at the dangling target.
TEST(OpenLogFile, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
    TempDir dir;
    const auto victim = dir.path / "victim";
    const auto missing = dir.path / "missing";
    write_file(victim, "keep me");
    std::filesystem::create_symlink(victim, dir.path / "link");
    std::filesystem::create_symlink(missing, dir.path / "dangling");
    for (const char* name : {"link", "dangling"}) {
        const auto opened = common::log::open_log_file((dir.path / name).string());
        ASSERT_FALSE(opened.has_value()) << name;
        EXPECT_EQ(opened.error().raw_os_error(), ELOOP) << name;
        EXPECT_EQ(opened.error().kind(), common::ErrorKind::FilesystemLoop) << name;
    }
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(std::filesystem::exists(missing));  // nothing created through the dangling link
}

// An existing file is emptied, and writes start at offset 0. The descriptor is write-only, not in
// append mode, and close-on-exec.
TEST(OpenLogFile, TruncatesAnExistingFileAndWritesFromItsStart) {
    TempDir dir;
    const auto path = dir.path / "server.log";
    write_file(path, "an earlier run's lines\nmore\n");
    auto opened = common::log::open_log_file(path.string());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    EXPECT_EQ(read_file(path), "");
    ASSERT_EQ(::write(opened->get(), "new\n", 4), 4);
    EXPECT_EQ(read_file(path), "new\n");
    const int flags = ::fcntl(opened->get(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(flags & O_APPEND, 0);
    EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
}

// New files get 0666 minus the umask: 022 gives 0644, 077 gives 0600. The umask is restored right
// after the call so other code sees the usual one.
TEST(OpenLogFile, CreatesWithMode0666LessTheUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    } cases[] = {{022, 0644}, {0, 0666}, {077, 0600}};
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.path / "server.log";
        const mode_t previous = ::umask(c.umask);
        auto opened = common::log::open_log_file(path.string());
        ::umask(previous);
        ASSERT_TRUE(opened.has_value()) << opened.error().debug();
        struct stat st{};
        ASSERT_EQ(::fstat(opened->get(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.umask;
    }
}

// display() gives the system message followed by "(os error N)".
TEST(OpenLogFile, ReportsAMissingDirectory) {
    TempDir dir;
    const auto opened = common::log::open_log_file((dir.path / "no" / "server.log").string());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().raw_os_error(), ENOENT);
    EXPECT_EQ(opened.error().display(), "No such file or directory (os error 2)");
}

// ZELK_LOG has one valid and one invalid directive, and its note is the first console line. Only
// "prog" is covered, so "other" is off on the console. The global level is Warn with the console
// alone but Trace with a file, because the file takes every record; it stores all three.
TEST(ProgramOutputs, ConsoleAloneOrBesideAFileThatTakesEveryRecord) {
    ::setenv("ZELK_LOG", "prog=warn,bogus=loud", 1);
    ::setenv("NO_COLOR", "1", 1);
    // The previous sink and level are restored inside the loop, before any ASSERT can leave the
    // test sink installed.
    const auto previous_sink = common::log::sink();
    const int previous_level = common::log::max_level();
    for (const bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "with file" : "console alone");
        Pipe console, file;
        std::shared_ptr<common::log::Sink> json;
        if (with_file) json = std::make_shared<common::log::JsonLinesSink>(std::move(file.write), fixed_clock());
        common::log::install_outputs(
            common::log::console_output(console.write.get(), common::log::filter_from_env(LevelFilter::Info)),
            std::move(json));
        // Read before the restore below replaces it.
        const int level = common::log::max_level();
        ZLOG_INFO("prog", "hidden");
        ZLOG_WARN("prog", "shown");
        ZLOG_ERROR("other", "not covered");
        common::log::set_sink(previous_sink);
        common::log::set_max_level(previous_level);

        EXPECT_EQ(level, static_cast<int>(with_file ? Level::Trace : Level::Warn));
        const auto lines = lines_of(console.drain());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "ignoring invalid ZELK_LOG directive \"bogus=loud\": unknown level");
        EXPECT_THAT(lines[1], testing::EndsWith("  WARN prog: shown"));
        const auto stored = lines_of(file.drain());
        // With no file sink nothing writes to the file pipe, so it reads back empty.
        if (!with_file) {
            EXPECT_TRUE(stored.empty());
            continue;
        }
        ASSERT_EQ(stored.size(), 3u);
        EXPECT_EQ(nlohmann::json::parse(stored[0])["fields"]["message"], "hidden");
        EXPECT_EQ(nlohmann::json::parse(stored[2])["target"], "other");
    }
    ::unsetenv("ZELK_LOG");
    ::unsetenv("NO_COLOR");
}

// Each case in a process of its own (log-exit-child); in the sanitizer build a line that reached
// a destroyed output is a report in the sanitizer's log.
TEST(LogOutputsAtExit, LinesLoggedWhileTheProcessExitsReachLiveOutputs) {
    // Eight combinations of a static destructor or a running thread, a fatal or plain exit, and a
    // drained or ignored console. Each child runs through env without ZELK_LOG, with NO_COLOR set
    // and sanitizer reports sent into the temporary directory. Its standard error is piped and its
    // standard output discarded. Each must exit within 5 s with its status. Any report file is a
    // failure. The file holds only whole JSON lines including "before exit". A drained console
    // ends in a newline, with the fatal message or the destructor's error last.
    const std::string fatal_message = "The server socket closed unexpectedly";
    const std::string destroyed = "Failed to stop Camera stream: destroyed at exit";
    struct Case {
        bool from_static;  // a static destructor logs, or a thread that goes on logging
        bool fatal;        // last words and 101, or exit(3)
        bool drained;      // whether the console pipe is read
    };
    std::vector<Case> cases;
    for (bool from_static : {true, false})
        for (bool fatal : {true, false})
            for (bool drained : {true, false}) cases.push_back({from_static, fatal, drained});
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", c.from_static ? "static destructor" : "logging thread",
                                 c.fatal ? "fatal" : "plain exit", c.drained ? "draining console" : "nobody reads"));
        TempDir dir;
        const auto log = dir.path / "server.log";
        const auto reports = (dir.path / "sanitizer").string();
        const auto started = steady_clock::now();
        auto child =
            common::Child::spawn("env",
                                 {"-u", "ZELK_LOG", "NO_COLOR=1", options_with_log("ASAN_OPTIONS", reports),
                                  options_with_log("UBSAN_OPTIONS", reports), LOG_EXIT_CHILD,
                                  c.from_static ? "static" : "thread", c.fatal ? "fatal" : "plain", log.string()},
                                 common::Stdio::Null, common::Stdio::Pipe);
        ASSERT_TRUE(child) << child.error().debug();
        std::string console;
        std::thread reader;
        if (c.drained) reader = std::thread([&] { console = read_to_end(child->stderr_fd()); });
        std::optional<common::ExitStatus> status;
        // Each poll stores the child's status, so the value is still there if the child exited.
        test_helpers::poll_until([&] { return (status = *child->try_wait()).has_value(); });
        const auto took = steady_clock::now() - started;
        // A child still running is killed and reaped so no process outlives the case.
        if (!status) {
            (void)child->kill();
            status = *child->wait();
        }
        // The reader ends when the child's standard error reaches end of file, which follows its
        // exit.
        if (reader.joinable()) reader.join();

        ASSERT_TRUE(status->code()) << status->display();
        EXPECT_EQ(*status->code(), c.fatal ? 101 : 3);
        EXPECT_LT(took, 5s) << "a console nobody reads holds the exit up for a second or so";
        // Any file starting with "sanitizer" is a report, shown in full as the failure.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
            if (entry.path().filename().string().starts_with("sanitizer")) {
                ADD_FAILURE() << read_file(entry.path());
            }
        }

        // The file: every line whole, the last ones before and during the exit among them.
        std::vector<std::string> messages;
        for (const auto& line : lines_of(read_file(log))) {
            ASSERT_TRUE(nlohmann::json::accept(line)) << line;
            messages.push_back(nlohmann::json::parse(line)["fields"]["message"]);
        }
        EXPECT_NE(std::find(messages.begin(), messages.end(), "before exit"), messages.end());
        // A static destructor runs after main, so its line being last shows the file output still
        // worked at that point.
        if (c.from_static) {
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back(), destroyed);
        }
        if (!c.drained) continue;

        // The console: whole lines, and the fatal message last, after every line queued before it.
        const auto lines = lines_of(console);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(console.ends_with("\n"));
        for (const auto& line : lines) {
            if (line != fatal_message) {
                // Every logged line starts with its timestamp, so anything else would be a
                // fragment or stray text.
                EXPECT_TRUE(line.starts_with("20")) << line;
            }
        }
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.ends_with("  WARN child: before exit"); }),
                  lines.end())
            << console;
        if (c.fatal) {
            EXPECT_EQ(lines.back(), fatal_message);
        } else if (c.from_static) {
            EXPECT_TRUE(lines.back().ends_with("ERROR child: " + destroyed)) << lines.back();
        }
    }
}
