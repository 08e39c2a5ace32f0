#include "sarn/ec.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "regex.hpp"
#include "sarn/pci.hpp"
#include "serial_port.hpp"

#include <array>
#include <chrono>

namespace sarn {

namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 100ms;
constexpr size_t kReplySize = 512;

// One reading a line: a name (letters, underscore, hyphen, parentheses, blank; no digits), a
// colon, a decimal value and, after at least one white-space character, the unit.
const Regex& ec_line_regex() {
    static const Regex regex(R"re((?x)
        # VOLT_OUT (CPU) : 1203 mV
        (?<name>[[:alpha:]_\-\(\)\x20]+)
        [[:space:]]*:[[:space:]]*
        (?<value>[[:digit:]]+)
        [[:space:]].*
    )re");
    return regex;
}

// Sends the command with a carriage return and collects the reply until the line falls silent,
// the buffer is full or the line is closed. Returns the number of bytes received.
Result<size_t> exchange(const Ec& ec, std::string_view command, std::array<uint8_t, kReplySize>& buffer) {
    std::string line(command);
    line += '\r';
    auto sent = serial::write(ec.fd(), std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()), kTimeout);
    if (!sent) return fail(Error::io(sent.error()));
    size_t received = 0;
    while (received < buffer.size()) {
        auto n = serial::read(ec.fd(), std::span(buffer).subspan(received), kTimeout);
        if (!n) {
            if (n.error().kind() == common::ErrorKind::TimedOut) break;
            return fail(Error::io(n.error()));
        }
        if (*n == 0) break;
        received += *n;
    }
    return received;
}

}  // namespace

void parse_ec_reply(std::string_view reply, EcValues& values) {
    ec_line_regex().for_each_match(reply, [&](const Regex::Match& match) {
        // A digit run beyond 32 bits cannot be a reading: the line is skipped like any other
        // line that does not fit.
        auto value = parse_decimal<uint32_t>(match.group("value"));
        if (!value) return;
        values.insert_or_assign(std::string(common::trim_unicode_whitespace(match.group("name"))), *value);
    });
}

Ec& Ec::operator=(Ec&& other) noexcept {
    if (this != &other) {
        if (fd_) serial::release(fd_.get());
        fd_ = std::move(other.fd_);
    }
    return *this;
}

Ec::~Ec() {
    if (fd_) serial::release(fd_.get());
}

Result<Ec> open_ec(const std::string& path) {
    auto port = serial::open(path, B115200);
    if (!port) return fail(Error::other("Failed to open EC TTY: " + port.error().debug()));
    return Ec(std::move(*port));
}

Result<EcValues> read_ec_values(Ec& ec) {
    EcValues values;
    if (auto r = query_ec(ec, "ISL", values); !r) return fail(std::move(r.error()));
    if (auto r = query_ec(ec, "TEMP", values); !r) return fail(std::move(r.error()));
    return values;
}

Result<void> query_ec(Ec& ec, std::string_view command, EcValues& values) {
    ec_line_regex();
    std::array<uint8_t, kReplySize> buffer{};
    std::string reply;
    for (unsigned attempt = 0;; ++attempt) {
        auto received = exchange(ec, command, buffer);
        if (!received) return fail(std::move(received.error()));
        reply = common::utf8_lossy(std::span<const uint8_t>(buffer.data(), *received));
        if (reply.find("Invalid Command") == std::string::npos) break;
        if (attempt == 2) {
            ZLOG_WARN(kEcTarget, "Failed to query EC");
            ZLOG_DEBUG(kEcTarget, "Response: {}", reply);
            break;
        }
        ZLOG_DEBUG(kEcTarget, "Got 'Invalid Command' response");
        ZLOG_TRACE(kEcTarget, "Response: {}", reply);
    }
    parse_ec_reply(reply, values);
    return {};
}

}  // namespace sarn
