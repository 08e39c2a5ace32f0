/*
 * Thin wrapper over Linux i2c-dev. open binds a descriptor to one slave address with I2C_SLAVE.
 * Block and byte transfers go through the I2C_SMBUS ioctl in smbus. Failures come back as an
 * I2cError holding either an errno or an IoError.
 */
#include "sarn/i2c.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sarn {

std::string I2cError::debug() const {
    if (auto* io = std::get_if<common::IoError>(&value_)) return "Io(" + io->debug() + ")";
    return "Errno(" + common::errno_name(std::get<int>(value_)) + ")";
}

Error I2cError::to_error() const {
    if (auto* io = std::get_if<common::IoError>(&value_)) return Error::io(*io);
    // An errno-only error becomes a fixed io_other message; only an IoError payload passes its
    // details on.
    return Error::io_other("I2C device layer failed with a C library error");
}

namespace {

I2cResult<void> smbus(int fd, uint8_t read_write, uint8_t command, uint32_t size, i2c_smbus_data* data) {
    // On a read the kernel fills *data, and the callers take the result from there.
    i2c_smbus_ioctl_data args{read_write, command, size, data};
    if (::ioctl(fd, I2C_SMBUS, &args) < 0) return std::unexpected(I2cError::errno_only(errno));
    return {};
}

}  // namespace

I2cResult<I2cDevice> I2cDevice::open(const std::string& path, uint16_t address) {
    common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return std::unexpected(I2cError::io(common::IoError::last()));
    if (::ioctl(fd.get(), I2C_SLAVE, static_cast<unsigned long>(address)) < 0)
        return std::unexpected(I2cError::errno_only(errno));
    return I2cDevice(std::move(fd));
}

I2cResult<void> I2cDevice::set_pec(bool on) {
    if (::ioctl(fd_.get(), I2C_PEC, static_cast<unsigned long>(on ? 1 : 0)) < 0)
        return std::unexpected(I2cError::errno_only(errno));
    return {};
}

I2cResult<size_t> I2cDevice::read_i2c_block(uint8_t command, uint8_t length, std::span<uint8_t> out) {
    i2c_smbus_data data{};
    // block[0] carries the requested count, capped at I2C_SMBUS_BLOCK_MAX.
    data.block[0] = std::min<uint8_t>(length, I2C_SMBUS_BLOCK_MAX);
    if (auto r = smbus(fd_.get(), I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &data); !r)
        return std::unexpected(r.error());
    // A driver may claim more than it was asked for; the block holds at most 32 bytes.
    const size_t got = std::min<size_t>({data.block[0], I2C_SMBUS_BLOCK_MAX, out.size()});
    std::memcpy(out.data(), &data.block[1], got);
    return got;
}

I2cResult<void> I2cDevice::write_i2c_block(uint8_t command, std::span<const uint8_t> bytes) {
    i2c_smbus_data data{};
    // Bytes beyond I2C_SMBUS_BLOCK_MAX are not sent, and the result does not say so.
    const size_t n = std::min<size_t>(bytes.size(), I2C_SMBUS_BLOCK_MAX);
    data.block[0] = static_cast<uint8_t>(n);
    std::memcpy(&data.block[1], bytes.data(), n);
    return smbus(fd_.get(), I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
}

I2cResult<uint8_t> I2cDevice::read_byte_data(uint8_t command) {
    i2c_smbus_data data{};
    if (auto r = smbus(fd_.get(), I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data); !r)
        return std::unexpected(r.error());
    return data.byte;
}

}  // namespace sarn
