#include "common/log_outputs.hpp"

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/write_all.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

namespace common::log {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now(const Clock& clock) { return clock ? clock() : std::chrono::system_clock::now(); }

Record own_record(Level level, std::string_view message) {
    return Record{level, kLogTarget, message, __FILE__, __LINE__};
}

std::string dropped_message(size_t count, std::string_view where) {
    return fmt::format("Dropped {} {} that the {} could not take", count, count == 1 ? "line" : "lines", where);
}

// Text for the terminal: every C0 byte but tab, DEL and the C1 controls become visible escapes.
std::string console_text(std::string_view bytes) {
    const std::string valid = utf8_lossy(bytes);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            // U+0080 to U+009F: the second byte is the code point.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[++i]));
        } else {
            out += valid[i];
        }
    }
    return out;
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
    const auto target = console_text(record.target);
    const auto message = console_text(record.message);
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

// Shared by the sink and its writer thread, which may outlive it while blocked in a write.
struct ConsoleSink::Queue {
    std::mutex mutex;
    std::condition_variable wake;  // the writer: a line, a count to report, or the stop
    std::condition_variable idle;  // flush and the destructor: nothing left, or the writer ended
    std::deque<std::string> lines;
    size_t bytes = 0;  // of `lines`
    size_t limit;
    size_t dropped = 0;  // lines refused since the last report
    bool writing = false;
    bool stop = false;
    bool ended = false;
    bool closed = false;            // the last words are queued: nothing more is taken
    std::atomic<bool> gone{false};  // the reader went away: nothing more is taken
    UniqueFd fd;
    bool colour;
    Clock clock;

    bool drained() const { return ended || (lines.empty() && dropped == 0 && !writing); }

    std::string format(const Record& record) const { return format_console_line(record, now(clock), colour); }

    std::string report() {
        return format(own_record(Level::Warn, dropped_message(std::exchange(dropped, 0), "console")));
    }

    // Called with the lock held. The last words are never refused.
    void push(std::string line, bool last = false) {
        if (!last && !lines.empty() && bytes + line.size() > limit) {
            ++dropped;
            return;
        }
        // The count goes out before the lines that came after the loss.
        if (dropped > 0) {
            auto counted = report();
            bytes += counted.size();
            lines.push_back(std::move(counted));
        }
        bytes += line.size();
        lines.push_back(std::move(line));
        wake.notify_one();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !lines.empty() || dropped > 0 || stop; });
            std::string line;
            if (!lines.empty()) {
                line = std::move(lines.front());
                lines.pop_front();
                bytes -= line.size();
            } else if (dropped > 0) {
                line = report();
            } else {
                break;
            }
            writing = true;
            lock.unlock();
            // A line written in pieces (a signal, a pipe line above PIPE_BUF, no room in a
            // non-blocking pipe) is finished rather than lost: there is one writer, so nothing
            // interleaves with it.
            const auto written = write_all(fd.get(), line);
            lock.lock();
            writing = false;
            if (!written && written.error().raw_os_error() == EPIPE) {
                gone = true;
                lines.clear();
                bytes = 0;
                dropped = 0;
                break;
            }
            // Any other failure loses that line only: there is nowhere to report it.
            if (drained()) idle.notify_all();
        }
        fd.reset();
        ended = true;
        idle.notify_all();
    }
};

ConsoleSink::ConsoleSink(int fd, Filter filter, bool colour, Clock clock, size_t queue_bytes)
    : filter_(std::move(filter)), fd_(fd), queue_(std::make_shared<Queue>()) {
    queue_->limit = queue_bytes;
    queue_->colour = colour;
    queue_->clock = std::move(clock);
    queue_->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!queue_->fd) {
        queue_->ended = true;
        queue_->gone = true;
        return;
    }
    std::thread([queue = queue_] { queue->run(); }).detach();
}

ConsoleSink::~ConsoleSink() {
    std::unique_lock lock(queue_->mutex);
    queue_->idle.wait_for(lock, std::chrono::seconds(1), [&] { return queue_->drained(); });
    queue_->stop = true;
    queue_->wake.notify_one();
    queue_->idle.wait_for(lock, std::chrono::milliseconds(200), [&] { return queue_->ended; });
}

void ConsoleSink::write(const Record& record) {
    if (queue_->gone.load(std::memory_order_relaxed) || !filter_.enabled(record.level, record.target)) return;
    auto line = queue_->format(record);
    std::lock_guard lock(queue_->mutex);
    if (!queue_->ended && !queue_->closed) queue_->push(std::move(line));
}

void ConsoleSink::flush() {
    std::unique_lock lock(queue_->mutex);
    // The last words have had their second already; exit is not held up by it twice.
    if (queue_->closed) return;
    queue_->idle.wait_for(lock, std::chrono::seconds(1), [&] { return queue_->drained(); });
}

bool ConsoleSink::last_words(int fd, std::string_view text) {
    if (fd != fd_) return false;
    std::unique_lock lock(queue_->mutex);
    // A console that never started or whose reader is gone: the caller writes them itself.
    if (queue_->ended) return false;
    // Every call's text goes out: a second one follows the first, log lines never do.
    queue_->push(std::string(text), true);
    queue_->closed = true;
    queue_->idle.wait_for(lock, std::chrono::seconds(1), [&] { return queue_->drained(); });
    return true;
}

JsonLinesSink::JsonLinesSink(UniqueFd fd, Clock clock)
    : fd_(std::move(fd)), clock_(std::move(clock)), end_(::lseek(fd_.get(), 0, SEEK_CUR)) {}

bool JsonLinesSink::write_whole(std::string_view line) {
    if (write_all(fd_.get(), line)) {
        if (end_ >= 0) end_ += static_cast<off_t>(line.size());
        return true;
    }
    // A part of a line would end the file in the middle of a record, perhaps of a character,
    // and the next line would be glued to it.
    if (end_ >= 0 && (::ftruncate(fd_.get(), end_) != 0 || ::lseek(fd_.get(), end_, SEEK_SET) != end_))
        end_ = ::lseek(fd_.get(), 0, SEEK_CUR);  // the part stays: the next line starts after it
    return false;
}

void JsonLinesSink::write(const Record& record) {
    const auto time = now(clock_);
    const auto line = format_json_line(record, time);
    std::lock_guard lock(mutex_);
    if (dropped_ > 0) {
        const auto message = dropped_message(dropped_, "log file");
        if (!write_whole(format_json_line(own_record(Level::Warn, message), time))) {
            ++dropped_;
            return;
        }
        dropped_ = 0;
    }
    if (!write_whole(line)) ++dropped_;
}

std::shared_ptr<ConsoleSink> console_output(int fd, ParsedFilter parsed) {
    ::signal(SIGPIPE, SIG_IGN);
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
