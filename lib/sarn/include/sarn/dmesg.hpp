#pragma once
// The kernel log through /dev/kmsg, one record per read.

#include "common/unique_fd.hpp"
#include "sarn/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sarn {

inline constexpr const char* kDmesgTarget = "sarn::dmesg";

struct Dmesg {
    uint32_t prioity;  // the field's name as it shows in the debug text
    uint64_t sequence;
    uint64_t time;  // microseconds since boot
    std::string message;

    static Result<Dmesg> parse(std::string_view record);
    // Dmesg { prioity: 6, sequence: 81, time: 512, message: "hello" }
    std::string debug() const;
};

// Positioned after the last record, so reading returns only what comes later.
Result<common::UniqueFd> open_dmesg_at_end();
// Positioned at the oldest record the kernel still holds.
Result<common::UniqueFd> open_dmesg();
Result<std::vector<Dmesg>> read_dmesg(int fd);
// Fails on the first record that is not expected.
Result<void> check_new_dmesg(int fd);
bool is_unexpected_dmesg(const Dmesg& record);

}  // namespace sarn
