#include "common/log_outputs.hpp"

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/write_all.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <cstdlib>

namespace common::log {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now(const Clock& clock) { return clock ? clock() : std::chrono::system_clock::now(); }

// One write(2) per event, under the sink's lock. A short write (a signal, a full disk, a
// pipe line above PIPE_BUF) is finished rather than lost; the lock keeps the rest from
// interleaving with other threads' lines. Logging has nowhere to report its own failure.
void write_event(int fd, std::mutex& mutex, std::string_view bytes) {
    std::lock_guard lock(mutex);
    [[maybe_unused]] auto written = write_all(fd, bytes);
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string format_timestamp(TimePoint time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string format_console_line(const Record& record, TimePoint time, bool colour) {
    const auto stamp = format_timestamp(time);
    const auto target = utf8_lossy(record.target);
    const auto message = utf8_lossy(record.message);
    const auto level = level_name(record.level);
    if (!colour) return fmt::format("{} {:>5} {}: {}\n", stamp, level, target, message);
    return fmt::format("{}{}{} {}{:>5}{} {}{}{}{}:{} {}\n", kDim, stamp, kReset, level_colour(record.level), level,
                       kReset, kDim, target, kReset, kDim, kReset, message);
}

std::string format_json_line(const Record& record, TimePoint time) {
    // Member order is fixed by the file format, so this line is laid out here rather than
    // through the sorting writer.
    std::string out = R"({"timestamp":")";
    out += format_timestamp(time);
    out += R"(","level":")";
    out += level_name(record.level);
    out += R"(","fields":{"message":)";
    append_json_string(out, record.message);
    out += R"(},"target":)";
    append_json_string(out, record.target);
    out += "}\n";
    return out;
}

bool colour_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }
bool colour_from_env() { return colour_wanted(std::getenv("NO_COLOR")); }

ConsoleSink::ConsoleSink(int fd, Filter filter, bool colour, Clock clock)
    : fd_(fd), filter_(std::move(filter)), colour_(colour), clock_(std::move(clock)) {}

void ConsoleSink::write(const Record& record) {
    if (!filter_.enabled(record.level, record.target)) return;
    write_event(fd_, mutex_, format_console_line(record, now(clock_), colour_));
}

JsonLinesSink::JsonLinesSink(UniqueFd fd, Clock clock) : fd_(std::move(fd)), clock_(std::move(clock)) {}

void JsonLinesSink::write(const Record& record) {
    write_event(fd_.get(), mutex_, format_json_line(record, now(clock_)));
}

std::shared_ptr<ConsoleSink> console_output(int fd, ParsedFilter parsed) {
    for (const auto& note : parsed.notes) {
        [[maybe_unused]] auto written = write_all(fd, note + "\n");
    }
    return std::make_shared<ConsoleSink>(fd, std::move(parsed.filter), colour_from_env());
}

void install_outputs(std::shared_ptr<ConsoleSink> console, std::shared_ptr<Sink> file) {
    if (!file) {
        const auto max = console->filter().max_level();
        set_sink(std::move(console));
        set_max_level(static_cast<int>(max));
        return;
    }
    set_sink(std::make_shared<TeeSink>(std::move(console), std::move(file)));
    set_max_level(Level::Trace);
}

std::expected<UniqueFd, IoError> open_log_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(IoError::last());
    return UniqueFd(fd);
}

}  // namespace common::log
