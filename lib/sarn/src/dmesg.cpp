/*
 * Reads kernel log records from the kmsg device and decides which of them the burn did not expect.
 * open_dmesg or open_dmesg_at_end gives a non-blocking descriptor, and read_dmesg and
 * check_new_dmesg both pass it to for_each_record. That loop takes one record per read, turns
 * invalid UTF-8 into text lossily and parses it with Dmesg::parse. check_new_dmesg fails at the
 * first record that is_unexpected_dmesg rejects, so opening at the end first limits the check to
 * records written after that point.
 */
#include "sarn/dmesg.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "regex.hpp"
#include "sarn/pci.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <functional>
#include <vector>

namespace sarn {

namespace {

constexpr const char* kKmsgPath = "/dev/kmsg";
// The kernel's largest record; a smaller buffer makes every read of a longer one fail with EINVAL.
constexpr size_t kRecordBuffer = 8192;
// is_unexpected_dmesg compares this with the whole message, so the same text with anything added
// is still unexpected.
constexpr std::string_view kBurnK7Stack = "process '/usr/bin/burnK7' started with executable stack";
constexpr const char* kNoBreakSpace = "\xC2\xA0";

// Messages that are expected whatever the burn does, searched for anywhere in a message.
const std::array<Regex, 1>& dmesg_ignore_regex() {
    // Built once, on the first call, and shared by every later check.
    static const std::array<Regex, 1> list = {
        Regex(R"re((?x)
            # journald reports its own start-up, rotation and rate limits through the kernel log
            systemd-journald.*
        )re"),
    };
    return list;
}

// Splits at every comma and keeps empty fields, so "a,,b" gives ["a", "", "b"] and a header with
// no comma gives a single field.
std::vector<std::string_view> split_fields(std::string_view header) {
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t comma = header.find(',');
        fields.push_back(header.substr(0, comma));
        if (comma == std::string_view::npos) return fields;
        header.remove_prefix(comma + 1);
    }
}

// Used only in the error text for a header with too few fields; each field is quoted with
// debug_quote.
std::string debug_list(const std::vector<std::string_view>& fields) {
    std::string out = "[";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += common::debug_quote(fields[i]);
    }
    return out + "]";
}

// An empty field, a field that is not plain decimal, or one too big for T becomes an error made of
// the failure text, kNoBreakSpace and the field as read.
template <typename T>
Result<T> parse_field(std::string_view field, const char* failure) {
    auto value = parse_decimal<T>(field);
    if (!value) return fail(Error::other(fmt::format("{}{}{}", failure, kNoBreakSpace, field)));
    return *value;
}

// Reads one record after the other until the device has none left (EAGAIN) or `take` says stop.
Result<void> for_each_record(int fd, const std::function<Result<bool>(Dmesg)>& take) {
    std::array<char, kRecordBuffer> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // With O_NONBLOCK, EAGAIN means no record is waiting, so the loop ends without error.
            if (errno == EAGAIN) return {};
            return fail(Error::io_errno(errno));
        }
        // The n bytes hold one record. A record that fails to parse ends the loop with its error,
        // and records already passed to take stay taken.
        auto record = Dmesg::parse(common::utf8_lossy(std::string_view(buffer.data(), static_cast<size_t>(n))));
        if (!record) return fail(std::move(record.error()));
        auto go_on = take(std::move(*record));
        if (!go_on) return fail(std::move(go_on.error()));
        // take returning false stops early, without error, and leaves later records unread.
        if (!*go_on) return {};
    }
}

}  // namespace

// The header is the comma-separated text before the first semicolon and the message is what
// follows it. For example, "6,1234,5678901,-;hello\nX=y" gives priority 6, sequence 1234, time
// 5678901 and message "hello". Fields after the third are ignored.
Result<Dmesg> Dmesg::parse(std::string_view record) {
    const size_t semicolon = record.find(';');
    if (semicolon == std::string_view::npos) return fail(Error::other("Log entry not as expected"));
    const auto fields = split_fields(record.substr(0, semicolon));
    if (fields.size() < 3) {
        const std::string text = "Log entry not as expected: " + debug_list(fields);
        ZLOG_ERROR(kDmesgTarget, "{}", text);
        return fail(Error::other(text));
    }
    auto priority = parse_field<uint32_t>(fields[0], "Failed to parse priority:");
    if (!priority) return fail(std::move(priority.error()));
    auto sequence = parse_field<uint64_t>(fields[1], "Failed to parse sequence:");
    if (!sequence) return fail(std::move(sequence.error()));
    auto time = parse_field<uint64_t>(fields[2], "Failed to time sequence:");
    if (!time) return fail(std::move(time.error()));
    std::string_view message = record.substr(semicolon + 1);
    // Only the text up to the first newline is kept; with no newline, find returns npos and the
    // whole rest is kept.
    message = message.substr(0, message.find('\n'));
    return Dmesg{*priority, *sequence, *time, std::string(message)};
}

std::string Dmesg::debug() const {
    return fmt::format("Dmesg {{ prioity: {}, sequence: {}, time: {}, message: {} }}", prioity, sequence, time,
                       common::debug_quote(message));
}

Result<common::UniqueFd> open_dmesg() {
    // for_each_record relies on O_NONBLOCK to finish, because a read with no record left returns
    // EAGAIN instead of waiting.
    common::UniqueFd fd(::open(kKmsgPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(Error::io_errno(errno));
    return fd;
}

Result<common::UniqueFd> open_dmesg_at_end() {
    auto fd = open_dmesg();
    if (!fd) return fd;
    // Seeking to the end skips the records already buffered, so later reads return only new ones.
    if (::lseek(fd->get(), 0, SEEK_END) < 0) return fail(Error::io_errno(errno));
    return fd;
}

Result<std::vector<Dmesg>> read_dmesg(int fd) {
    std::vector<Dmesg> records;
    auto r = for_each_record(fd, [&](Dmesg record) -> Result<bool> {
        records.push_back(std::move(record));
        return true;
    });
    if (!r) return fail(std::move(r.error()));
    return records;
}

Result<void> check_new_dmesg(int fd) {
    return for_each_record(fd, [](Dmesg record) -> Result<bool> {
        if (is_unexpected_dmesg(record)) return fail(Error::other("Unknown message: " + record.debug()));
        return true;
    });
}

bool is_unexpected_dmesg(const Dmesg& record) {
    // Exact match first, then the ignore patterns, which may match anywhere in the message.
    if (record.message == kBurnK7Stack) return false;
    for (const Regex& regex : dmesg_ignore_regex())
        if (regex.search(record.message)) return false;
    return true;
}

}  // namespace sarn
