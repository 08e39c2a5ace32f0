#pragma once
// The i2c-dev device layer: one slave address on one bus node, SMBus transfers through ioctls.

#include "common/io_error.hpp"
#include "common/unique_fd.hpp"
#include "sarn/error.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace sarn {

// An I/O error of the node itself, or the errno of a failed ioctl.
class I2cError {
public:
    static I2cError io(common::IoError error) { return I2cError(std::move(error)); }
    static I2cError errno_only(int code) { return I2cError(code); }
    // Io(Os { .. }) or Errno(EIO)
    std::string debug() const;
    // Io keeps its error; an errno alone becomes an Io of kind Other (the number is not kept).
    Error to_error() const;

private:
    explicit I2cError(std::variant<common::IoError, int> v) : value_(std::move(v)) {}
    std::variant<common::IoError, int> value_;
};

template <typename T>
using I2cResult = std::expected<T, I2cError>;

class I2cDevice {
public:
    // Opens the node read-write and selects the slave address.
    static I2cResult<I2cDevice> open(const std::string& path, uint16_t address);

    I2cResult<void> set_pec(bool on);
    // SMBus I2C-block read at `command`, asking for `length` bytes (at most 32); returns how many
    // the device gave, never more than fit `out`.
    I2cResult<size_t> read_i2c_block(uint8_t command, uint8_t length, std::span<uint8_t> out);
    I2cResult<void> write_i2c_block(uint8_t command, std::span<const uint8_t> data);
    I2cResult<uint8_t> read_byte_data(uint8_t command);
    void close() { fd_.reset(); }

private:
    explicit I2cDevice(common::UniqueFd fd) : fd_(std::move(fd)) {}
    common::UniqueFd fd_;
};

}  // namespace sarn
