#pragma once
// The program-side log outputs: a filtered, human-readable console and an unfiltered
// JSON-lines file, each writing one event with one write(2), and a tee that feeds both.

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log_filter.hpp"
#include "common/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace common::log {

// Where event times come from; an empty clock means the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// UTC, RFC 3339, microseconds: "2026-12-15T05:26:27.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// The target of the outputs' own reports.
inline constexpr const char* kLogTarget = "common::log";

// "2026-12-15T05:26:27.123456Z  WARN vorn_dut: Burn already running\n"; with colour the time,
// target and colon are dimmed and the level coloured by severity. Control characters of the
// target and message (C0 but tab, DEL, C1) are written as visible escapes, so that no text
// reaches the terminal as a command: "\n", "\r", "\x1b", "\u{9b}".
std::string format_console_line(const Record& record, std::chrono::system_clock::time_point time, bool colour);

// {"timestamp":"...","level":"INFO","fields":{"message":"..."},"target":"vorn_dut"}\n
std::string format_json_line(const Record& record, std::chrono::system_clock::time_point time);

// NO_COLOR semantics: colour unless the value is set and non-empty.
bool colour_wanted(const char* no_color);
// colour_wanted(getenv("NO_COLOR")).
bool colour_from_env();

// A logging thread never waits for the console: lines wait in a bounded queue for one writer
// thread of the sink's own. A line that does not fit is dropped, and once there is room the
// console is told how many ("Dropped 3 lines that the console could not take"). Every line
// goes out whole, also where someone else made the descriptor non-blocking: the writer waits
// for room. A console whose reader is gone (EPIPE) is given up; the other outputs go on.
class ConsoleSink final : public Sink {
public:
    static constexpr size_t kDefaultQueueBytes = 256 * 1024;

    // Writes to `fd` (not owned: the writer uses a duplicate; stderr in the programs).
    ConsoleSink(int fd, Filter filter, bool colour, Clock clock = {}, size_t queue_bytes = kDefaultQueueBytes);
    // Waits a moment for the queued lines; a writer still blocked then is left to finish.
    ~ConsoleSink() override;
    ConsoleSink(const ConsoleSink&) = delete;
    ConsoleSink& operator=(const ConsoleSink&) = delete;

    void write(const Record& record) override;
    // Waits until every line accepted so far has been written, the console is gone, or a
    // second has passed; at once after last words.
    void flush() override;
    // On the descriptor it was made with: `text` is the last line the console takes.
    bool last_words(int fd, std::string_view text) override;
    const Filter& filter() const { return filter_; }

private:
    struct Queue;
    Filter filter_;
    int fd_;                        // the caller's number for it
    std::shared_ptr<Queue> queue_;  // also the colour and clock its lines are made with
};

// Each line is written whole or not at all: a line the file cannot take (a full disk) is cut
// back off and counted, and the first line that fits again is preceded by
// "Dropped 3 lines that the log file could not take".
class JsonLinesSink final : public Sink {
public:
    // Every record, whatever its level and target.
    explicit JsonLinesSink(UniqueFd fd, Clock clock = {});
    void write(const Record& record) override;

private:
    bool write_whole(std::string_view line);

    UniqueFd fd_;
    Clock clock_;
    std::mutex mutex_;
    // Where the next line starts, -1 where the file cannot seek: kept here, as the sink is the
    // file's one writer, rather than asked of the kernel before every line.
    off_t end_ = -1;
    size_t dropped_ = 0;
};

class TeeSink final : public Sink {
public:
    TeeSink(std::shared_ptr<Sink> first, std::shared_ptr<Sink> second)
        : first_(std::move(first)), second_(std::move(second)) {}
    void write(const Record& record) override {
        first_->write(record);
        second_->write(record);
    }
    void flush() override {
        first_->flush();
        second_->flush();
    }
    bool last_words(int fd, std::string_view text) override {
        return first_->last_words(fd, text) || second_->last_words(fd, text);
    }

private:
    std::shared_ptr<Sink> first_;
    std::shared_ptr<Sink> second_;
};

// The programs' console on `fd` (standard error): each directive `parsed` skipped is noted on
// `fd` first, a line each; colour from NO_COLOR. SIGPIPE is ignored from here on, so that a
// console reader that goes away is EPIPE for the console, not the end of the program.
std::shared_ptr<ConsoleSink> console_output(int fd, ParsedFilter parsed);

// Installs the program's outputs: the console alone, with the most verbose level its filter
// passes as the maximum, or the console and `file`, which takes every record.
void install_outputs(std::shared_ptr<ConsoleSink> console, std::shared_ptr<Sink> file = nullptr);

// Creates or empties the log file for writing. The name sits in a world-writable directory,
// so a symbolic link in its place is refused (ELOOP) rather than followed; close-on-exec;
// mode 0666 before the umask.
std::expected<UniqueFd, IoError> open_log_file(const std::string& path);

}  // namespace common::log
