#include "log_array.hpp"

#include "common/json_text.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vorn {

namespace {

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
            const ssize_t n = want == 0   ? 0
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
        : fd_(std::move(fd)),
          lines_(fd_.get(), true, 0, count.end),
          size_(count.size + 2 + after.size()),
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

std::expected<LogArray, std::string> read_log_array(const std::string& path, LogCount& last) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::string("Failed to open log file"));
    struct stat st{};
    const bool seekable = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    LogArray log;
    if (!seekable || static_cast<uint64_t>(st.st_size) <= kKeptLog) {
        log.text = "[";
        LogLines lines(fd.get(), seekable);
        if (auto read = read_log_lines(lines, log.count, &*log.text); !read) return std::unexpected(read.error());
        *log.text += ']';
        return log;
    }
    // Counted on from where the last request stopped, unless the file is another one or was
    // rewritten meanwhile.
    log.count = last;
    if (log.count.device != st.st_dev || log.count.inode != st.st_ino ||
        log.count.end > static_cast<uint64_t>(st.st_size) || tail_before(fd.get(), log.count.end) != log.count.tail)
        log.count = LogCount{.device = st.st_dev, .inode = st.st_ino, .tail = {}};
    LogLines lines(fd.get(), true, log.count.end);
    if (auto read = read_log_lines(lines, log.count, nullptr); !read) return std::unexpected(read.error());
    log.count.tail = tail_before(fd.get(), log.count.end);
    last = log.count;
    log.fd = std::move(fd);
    return log;
}

Reply LogArray::reply(std::string front, std::string back) && {
    if (text) return json_reply(front + *text + back);
    // Every reply being sent holds a descriptor and a block, not a copy of the log.
    Reply reply = json_reply(std::move(front));
    reply.rest = std::make_shared<LogArrayBody>(std::move(fd), count, std::move(back));
    return reply;
}

}  // namespace vorn
