#pragma once
// The service's log file as the JSON array of its lines that "/get_logs" answers with. A long
// log is not converted into the reply: its lines are counted under the lock, and converted from
// the file again while the reply is sent, so that no connection holds a copy of it.

#include "common/unique_fd.hpp"
#include "request.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vorn {

// How far the log file has been read: its lines up to `end` were whole and valid, and converted
// they make `size` bytes of the array without its closing bracket. The next request reads only
// the lines after them.
struct LogCount {
    uint64_t device = 0, inode = 0;
    uint64_t end = 0, size = 0, lines = 0;
    std::string tail;  // the file's last bytes before `end`, to see that it was not rewritten
};

struct LogArray {
    LogCount count;
    std::optional<std::string> text;  // a short log, converted
    common::UniqueFd fd;              // a long one, to convert while it is sent

    // The reply with the array between `front` and `back`.
    Reply reply(std::string front, std::string back) &&;
};

// The text after the last line end (a line still being written) is left out, but the whole file
// must be UTF-8; every line must be JSON. `last`: where the last request stopped, moved on. The
// error is the reply's message.
std::expected<LogArray, std::string> read_log_array(const std::string& path, LogCount& last);

}  // namespace vorn
