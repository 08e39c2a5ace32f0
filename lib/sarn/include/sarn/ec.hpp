#pragma once
// The embedded controller on its serial line: text commands and name-colon-value replies.

#include "common/unique_fd.hpp"
#include "sarn/error.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace sarn {

inline constexpr const char* kEcTarget = "sarn::ec";

using EcValues = std::map<std::string, uint32_t>;

// Owns the open port; exclusive use of the line ends when it is dropped.
class Ec {
public:
    explicit Ec(common::UniqueFd fd) : fd_(std::move(fd)) {}
    Ec(Ec&&) noexcept = default;
    Ec& operator=(Ec&& other) noexcept;
    ~Ec();
    int fd() const { return fd_.get(); }

private:
    common::UniqueFd fd_;
};

Result<Ec> open_ec(const std::string& path = "/dev/ttyS1");
// "ISL" then "TEMP", merged; a name of the second reply replaces the first.
Result<EcValues> read_ec_values(Ec& ec);
Result<void> query_ec(Ec& ec, std::string_view command, EcValues& values);
// The readings of one reply (already valid UTF-8) into `values`; lines that do not fit are skipped.
void parse_ec_reply(std::string_view reply, EcValues& values);

}  // namespace sarn
