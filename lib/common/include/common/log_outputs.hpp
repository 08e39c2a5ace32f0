#pragma once
// The program-side log outputs: a filtered, human-readable console and an unfiltered
// JSON-lines file, each writing one event with one write(2), and a tee that feeds both.

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log_filter.hpp"
#include "common/unique_fd.hpp"

#include <chrono>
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

// "2026-12-15T05:26:27.123456Z  WARN vorn_dut: Burn already running\n"; with colour the time,
// target and colon are dimmed and the level coloured by severity.
std::string format_console_line(const Record& record, std::chrono::system_clock::time_point time, bool colour);

// {"timestamp":"...","level":"INFO","fields":{"message":"..."},"target":"vorn_dut"}\n
std::string format_json_line(const Record& record, std::chrono::system_clock::time_point time);

// NO_COLOR semantics: colour unless the value is set and non-empty.
bool colour_wanted(const char* no_color);
// colour_wanted(getenv("NO_COLOR")).
bool colour_from_env();

class ConsoleSink final : public Sink {
public:
    // Writes to `fd` (not owned; stderr in the programs).
    ConsoleSink(int fd, Filter filter, bool colour, Clock clock = {});
    void write(const Record& record) override;
    const Filter& filter() const { return filter_; }

private:
    int fd_;
    Filter filter_;
    bool colour_;
    Clock clock_;
    std::mutex mutex_;
};

class JsonLinesSink final : public Sink {
public:
    // Every record, whatever its level and target.
    explicit JsonLinesSink(UniqueFd fd, Clock clock = {});
    void write(const Record& record) override;

private:
    UniqueFd fd_;
    Clock clock_;
    std::mutex mutex_;
};

class TeeSink final : public Sink {
public:
    TeeSink(std::shared_ptr<Sink> first, std::shared_ptr<Sink> second)
        : first_(std::move(first)), second_(std::move(second)) {}
    void write(const Record& record) override {
        first_->write(record);
        second_->write(record);
    }

private:
    std::shared_ptr<Sink> first_;
    std::shared_ptr<Sink> second_;
};

// The programs' console on `fd` (standard error): each directive `parsed` skipped is noted on
// `fd` first, a line each; colour from NO_COLOR.
std::shared_ptr<ConsoleSink> console_output(int fd, ParsedFilter parsed);

// Installs the program's outputs: the console alone, with the most verbose level its filter
// passes as the maximum, or the console and `file`, which takes every record.
void install_outputs(std::shared_ptr<ConsoleSink> console, std::shared_ptr<Sink> file = nullptr);

// Creates or empties the log file for writing. The name sits in a world-writable directory,
// so a symbolic link in its place is refused (ELOOP) rather than followed; close-on-exec;
// mode 0666 before the umask.
std::expected<UniqueFd, IoError> open_log_file(const std::string& path);

}  // namespace common::log
