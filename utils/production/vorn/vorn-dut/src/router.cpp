#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "sarn/dmesg.hpp"
#include "sarn/pci.hpp"
#include "service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <utility>

namespace vorn {

Reply Service::handle_request(const Request& request) {
    const std::string path = request_path(request.target);
    ZLOG_DEBUG(kTarget, "Got request for {} from {}", path, request.remote);
    if (path == "/info") return info();
    std::lock_guard lock(mutex_);
    return route_locked(path, request_query(request.target));
}

Reply Service::route_locked(const std::string& path, const std::string& query) {
    if (path == "/get_logs") return get_logs();
    if (state_.error) return text_error(*state_.error);
    if (path == "/ready") return ready();
    if (path == "/start_burn") return start_burn(query);
    if (path == "/stop_burn") return stop_burn();
    if (path == "/start_stream") return start_stream();
    if (path == "/stop_stream") return stop_stream();
    if (path == "/camera_info") return camera_info();
    if (path == "/get_burn_values") return get_burn_values();
    if (path == "/check_pci_links") return check_pci_links();
    ZLOG_WARN(kTarget, "Unknown URL {}", path);
    return not_found();
}

Reply Service::info() {
    auto mac = sarn::read_sysfs_string(env_.root / "sys/class/net/eth0/address");
    if (!mac) {
        ZLOG_ERROR(kTarget, "Failed to read device MAC address");
        return text_error("Failed to read device MAC");
    }
    return success_response({{"mac", *mac}, {"vorn_version", kVersion}});
}

namespace {

nlohmann::json dmesg_entry_to_json(const sarn::Dmesg& d) {
    return {{"message", d.message},
            {"priority", d.prioity},
            {"sequence", d.sequence},
            {"time", static_cast<double>(d.time) / 1'000'000.0}};
}

constexpr size_t kBlock = 64 * 1024;
// A log file longer than this is not converted into the reply: its lines are counted, and
// converted from the file while the reply is sent.
constexpr uint64_t kKeptLog = 1 << 20;

// The log file cut into lines, read in blocks from `start` up to `end` (none: its end).
class LogLines {
public:
    // Not `seekable`: a pipe, read from where it is.
    LogLines(int fd, bool seekable, uint64_t start = 0, std::optional<uint64_t> end = std::nullopt)
        : fd_(fd), seekable_(seekable), end_(end), read_(start), line_end_(start) {}

    // The next whole line without its "\n", valid until the next call; none when no whole line
    // is left, and rest() then holds what followed the last line end. The error is errno's.
    std::expected<std::optional<std::string_view>, int> next() {
        for (;;) {
            if (const auto at = buffer_.find('\n', start_); at != std::string::npos) {
                const std::string_view line = std::string_view(buffer_).substr(start_, at - start_);
                start_ = at + 1;
                line_end_ = read_ - (buffer_.size() - start_);
                return line;
            }
            buffer_.erase(0, std::exchange(start_, 0));
            if (ended_) return std::nullopt;
            const size_t want = end_ ? std::min<uint64_t>(kBlock, *end_ - read_) : kBlock;
            const size_t had = buffer_.size();
            buffer_.resize(had + want);
            const ssize_t n = want == 0  ? 0
                              : seekable_ ? ::pread(fd_, buffer_.data() + had, want, static_cast<off_t>(read_))
                                          : ::read(fd_, buffer_.data() + had, want);
            const int error = errno;
            buffer_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n < 0 && error == EINTR) continue;
            if (n < 0) return std::unexpected(error);
            ended_ = n == 0;
            read_ += static_cast<uint64_t>(n);
        }
    }
    std::string_view rest() const { return std::string_view(buffer_).substr(start_); }
    // The file offset just after the last line end returned.
    uint64_t line_end() const { return line_end_; }

private:
    int fd_;
    bool seekable_;
    std::optional<uint64_t> end_;
    uint64_t read_;
    uint64_t line_end_;
    bool ended_ = false;
    std::string buffer_;
    size_t start_ = 0;
};

// One line of the log file as the reply writes it, after a comma unless it is the first.
bool append_log_line(std::string& out, std::string_view line, bool first) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) return false;
    if (!first) out += ',';
    common::append_json_text(out, value);
    return true;
}

// Converts the lines that follow `count` into `out` (none: counts them only) and moves `count`
// past them. The text after the last line end (a line still being written) is left out, but
// the whole file must be UTF-8. The error is the reply's message.
std::expected<void, std::string> read_log_lines(LogLines& lines, LogCount& count, std::string* out) {
    std::string scratch;
    bool unparsable = false;
    for (;;) {
        const auto line = lines.next();
        if (!line) return std::unexpected(std::string("Failed to open log file"));
        if (!*line) break;
        if (!common::is_valid_utf8(**line)) return std::unexpected(std::string("Failed to open log file"));
        // Only the service writes this file; a line that is not JSON was put there from outside.
        if (unparsable) continue;
        auto& into = out ? *out : scratch;
        const size_t before = into.size();
        if (!append_log_line(into, **line, count.lines == 0)) {
            unparsable = true;
            continue;
        }
        ++count.lines;
        count.size += into.size() - before;
        scratch.clear();
    }
    if (!common::is_valid_utf8(lines.rest())) return std::unexpected(std::string("Failed to open log file"));
    if (unparsable) return std::unexpected(std::string("Failed to parse log file"));
    count.end = lines.line_end();
    return {};
}

// The last bytes of the file before `end`.
std::string tail_before(int fd, uint64_t end) {
    std::string tail(std::min<uint64_t>(end, 64), '\0');
    const ssize_t n = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(end - tail.size()));
    tail.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return tail;
}

// A long log's array and what follows it in the reply, converted from the file while the
// reply is sent. The file's lines up to the counted end were whole and are never written
// again; should they change all the same, the connection ends short.
class LogArrayBody final : public BodySource {
public:
    LogArrayBody(common::UniqueFd fd, const LogCount& count, std::string after)
        : fd_(std::move(fd)), lines_(fd_.get(), true, 0, count.end), size_(count.size + 2 + after.size()),
          after_(std::move(after)) {}

    uint64_t size() const override { return size_; }

    bool next(std::string& chunk) override {
        chunk.clear();
        if (done_) return true;
        if (lines_.line_end() == 0 && count_ == 0) chunk += '[';
        while (chunk.size() < kBlock) {
            const auto line = lines_.next();
            if (!line) return false;
            if (!*line) {
                if (!lines_.rest().empty()) return false;
                (chunk += ']') += after_;
                done_ = true;
                return true;
            }
            if (!common::is_valid_utf8(**line) || !append_log_line(chunk, **line, count_ == 0)) return false;
            ++count_;
        }
        return true;
    }

private:
    common::UniqueFd fd_;
    LogLines lines_;
    uint64_t size_;
    std::string after_;
    size_t count_ = 0;
    bool done_ = false;
};

}  // namespace

Reply Service::get_logs() {
    common::UniqueFd fd(::open(env_.log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return error_response("Failed to open log file");
    struct stat st{};
    const bool seekable = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    const bool kept = !seekable || static_cast<uint64_t>(st.st_size) <= kKeptLog;
    std::string array = "[";
    LogCount count;
    if (kept) {
        LogLines lines(fd.get(), seekable);
        if (auto read = read_log_lines(lines, count, &array); !read) return error_response(read.error());
        array += ']';
    } else {
        // Counted on from where the last request stopped, unless the file is another one or
        // was rewritten meanwhile.
        count = log_count_;
        if (count.device != st.st_dev || count.inode != st.st_ino || count.end > static_cast<uint64_t>(st.st_size) ||
            tail_before(fd.get(), count.end) != count.tail)
            count = LogCount{.device = st.st_dev, .inode = st.st_ino, .tail = {}};
        LogLines lines(fd.get(), true, count.end);
        if (auto read = read_log_lines(lines, count, nullptr); !read) return error_response(read.error());
        count.tail = tail_before(fd.get(), count.end);
        log_count_ = count;
    }
    auto kmsg = sarn::open_dmesg();
    if (!kmsg) return error_response("Failed to open Dmesg");
    auto records = sarn::read_dmesg(kmsg->get());
    kmsg->reset();
    if (!records) return error_response("Failed to read Dmesg");
    nlohmann::json dmesg = nlohmann::json::array();
    for (const auto& r : *records) dmesg.push_back(dmesg_entry_to_json(r));
    // The envelope success_response would build, written around the converted lines.
    std::string front = R"({"data":{"dmesg":)";
    common::append_json_text(front, dmesg);
    front += R"(,"log":)";
    std::string back = R"(},"status":"success"})";
    if (kept) return json_reply(front + array + back);
    // Every reply being sent holds a descriptor and a block, not a copy of the log.
    Reply reply = json_reply(std::move(front));
    reply.rest = std::make_shared<LogArrayBody>(std::move(fd), count, std::move(back));
    return reply;
}

Reply Service::ready() { return success_response(state_.devices.has_value()); }

Reply Service::start_burn(const std::string& query) {
    const auto time = time_parameter(query);
    if (!time) {
        ZLOG_ERROR(kTarget, "Got no time parameter for burn");
        return error_response("Got no time parameter");
    }
    const auto seconds = parse_u64(*time);
    if (!seconds) {
        ZLOG_ERROR(kTarget, "Failed to parse time: {}", seconds.error());
        return error_response("Failed to parse time parameter");
    }
    if (state_.burn && !state_.burn->finished()) {
        ZLOG_WARN(kTarget, "Burn already running");
        return success_response(nullptr);
    }
    // A deadline that cannot be represented is refused before anything changes.
    auto token = dornel::StopToken::create({*seconds, 0});
    if (!token) {
        ZLOG_ERROR(kTarget, "Failed to parse time: {}", token.error());
        return error_response("Failed to parse time parameter");
    }
    const bool hailo = state_.devices && state_.devices->hailo.has_value();
    if (state_.burn) ZLOG_DEBUG(kTarget, "Replacing older burner since it is finished");
    auto burn = spawn_burn(std::move(*token), hailo, env_.root);
    if (!burn) {
        ZLOG_ERROR(kTarget, "Failed to start burn thread: {}", burn.error());
        return error_response("Failed to start burn thread");
    }
    state_.burn.reset();  // dropped unjoined: its outcome and GPU times are discarded
    state_.burn.emplace(std::move(*burn));
    return success_response(nullptr);
}

Reply Service::stop_burn() {
    if (state_.burn) state_.burn->token->stop();
    return success_response(nullptr);
}

Reply Service::start_stream() {
    for (auto& [key, camera] : state_.cameras)
        if (!camera.start()) return error_response("Failed to start cam: " + key);
    return success_response(nullptr);
}

Reply Service::stop_stream() {
    for (auto& [key, camera] : state_.cameras)
        if (!camera.stop()) return error_response("Failed to stop cam: " + key);
    return success_response(nullptr);
}

}  // namespace vorn
