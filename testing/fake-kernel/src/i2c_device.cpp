// An i2c-dev bus node with chips behind it: each chip a byte image that SMBus transfers read
// and write (an EEPROM, a temperature sensor's registers).

#include "registry.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace fake_kernel {

namespace {

// One chip behind the bus. After a write it refuses transfers for a count of transfers
// (busy_polls) and for a span of time (busy_time); either one keeps it busy.
struct Chip {
    std::vector<uint8_t> image;
    std::optional<uint8_t> block_return;  // what a block read claims to have read
    unsigned busy_polls = 0;              // transfers refused after each write
    unsigned busy_left = 0;
    // A write cycle measured in time: every transfer is refused this long after a write.
    std::chrono::milliseconds busy_time{0};
    std::chrono::steady_clock::time_point busy_until{};

    // The time window is checked first, so a transfer refused by time does not use up a counted
    // refusal; e.g. busy_polls 2 with busy_ms 0 refuses the next two transfers and accepts the
    // third.
    bool busy() {
        if (std::chrono::steady_clock::now() < busy_until) return true;
        if (busy_left == 0) return false;
        --busy_left;
        return true;
    }
    // Restarts both counts, so a write made while still busy starts the whole cycle over.
    void start_write_cycle() {
        busy_left = busy_polls;
        busy_until = std::chrono::steady_clock::now() + busy_time;
    }
};

class I2cBus final : public Device {
public:
    explicit I2cBus(const json& d) : Device(d.at("path").get<std::string>()) {
        // Chip keys are address text read by stoul with base 0, so "80" and "0x50" name the same
        // chip.
        const json chips = d.value("chips", json::object());
        for (const auto& [address, c] : chips.items()) {
            Chip chip;
            chip.image = hex_to_bytes(c.value("image_hex", std::string()));
            // The image is padded to size (default 256) with fill (default 0xFF) but never cut: an
            // image_hex longer than size keeps all its bytes.
            chip.image.resize(std::max<size_t>(chip.image.size(), c.value("size", 256)),
                              static_cast<uint8_t>(c.value("fill", 0xFF)));
            if (c.contains("block_return")) chip.block_return = c.at("block_return").get<uint8_t>();
            chip.busy_polls = c.value("busy_polls", 0u);
            chip.busy_time = std::chrono::milliseconds(c.value("busy_ms", 0u));
            chips_[static_cast<uint16_t>(std::stoul(address, nullptr, 0))] = chip;
        }
    }

    std::string ioctl_name(unsigned long request) const override {
        switch (request) {
            case I2C_SLAVE: return "I2C_SLAVE";
            case I2C_SLAVE_FORCE: return "I2C_SLAVE_FORCE";
            case I2C_PEC: return "I2C_PEC";
            case I2C_SMBUS: return "I2C_SMBUS";
            default: return hex_request(request);
        }
    }

    long ioctl(OpenFile& /*file*/, unsigned long request, void* arg, CallDetail& detail) override {
        switch (request) {
            case I2C_SLAVE:
            case I2C_SLAVE_FORCE: {
                // I2C_SLAVE carries the address itself in the pointer argument, not a pointer to
                // it.
                const auto address = reinterpret_cast<uintptr_t>(arg);
                detail.fields["address"] = address;
                // Only 7-bit addresses are accepted; a larger one fails with EINVAL and leaves the
                // current address in place. Plain and FORCE are handled alike.
                if (address > 0x7f) return -EINVAL;
                address_ = static_cast<uint16_t>(address);
                return 0;
            }
            case I2C_PEC:
                detail.fields["pec"] = reinterpret_cast<uintptr_t>(arg);
                // PEC is only recorded for state; smbus does not read it.
                pec_ = reinterpret_cast<uintptr_t>(arg) != 0;
                return 0;
            case I2C_SMBUS: return smbus(*static_cast<i2c_smbus_ioctl_data*>(arg), detail);
            default: return -ENOTTY;
        }
    }

    json state() const override {
        json chips = json::object();
        // Addresses come out in decimal, e.g. chip 0x50 as "80", a form the constructor and update
        // also accept.
        for (const auto& [address, chip] : chips_) chips[std::to_string(address)] = bytes_to_hex(chip.image);
        return {{"address", address_}, {"pec", pec_}, {"chips", chips}};
    }

    int update(const json& change) override {
        const json chips = change.value("chips", json::object());
        for (const auto& [address, c] : chips.items()) {
            // operator[] adds a chip at an address not yet present, starting with an empty image.
            Chip& chip = chips_[static_cast<uint16_t>(std::stoul(address, nullptr, 0))];
            if (c.contains("image_hex")) {
                auto image = hex_to_bytes(c.at("image_hex").get<std::string>());
                // A shorter image_hex does not overlay the old image: bytes past its end become
                // 0xFF, and only the old length is kept.
                image.resize(std::max(image.size(), chip.image.size()), 0xFF);
                chip.image = image;
            }
            if (c.contains("busy_polls")) chip.busy_polls = c.at("busy_polls").get<unsigned>();
            if (c.contains("busy_ms")) chip.busy_time = std::chrono::milliseconds(c.at("busy_ms").get<unsigned>());
            if (c.contains("block_return")) chip.block_return = c.at("block_return").get<uint8_t>();
        }
        return 0;
    }

private:
    // Each transfer goes to the chip at the last address set. An address with no chip, or a busy
    // chip, fails with ENXIO, as an unacknowledged transfer would. The detail fields are filled
    // before those checks, so refused transfers are logged with them too.
    long smbus(i2c_smbus_ioctl_data& args, CallDetail& detail) {
        detail.fields["address"] = address_;
        detail.fields["read"] = args.read_write == I2C_SMBUS_READ;
        detail.fields["command"] = args.command;
        detail.fields["size"] = args.size;
        auto it = chips_.find(address_);
        if (it == chips_.end()) return -ENXIO;
        Chip& chip = it->second;
        if (chip.busy()) return -ENXIO;  // an EEPROM busy with its write cycle does not acknowledge
        const size_t size = chip.image.size();
        // Offsets start at the command byte and wrap around the image; e.g. in a 256-byte image, a
        // 4-byte block at command 0xFE touches bytes 0xFE, 0xFF, 0 and 1.
        auto at = [&](size_t i) -> uint8_t& { return chip.image[(args.command + i) % size]; };
        switch (args.size) {
            case I2C_SMBUS_I2C_BLOCK_DATA: {
                const uint8_t len = args.data->block[0];
                detail.fields["length"] = len;
                // block[0] holds the requested length on entry; a length of 0 or more than
                // I2C_SMBUS_BLOCK_MAX fails before any byte moves.
                if (len == 0 || len > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
                if (args.read_write == I2C_SMBUS_READ) {
                    for (size_t i = 0; i < len; ++i) args.data->block[1 + i] = at(i);
                    // On return block[0] reports the count read. block_return can make it claim a
                    // different count, while the len bytes are still copied.
                    args.data->block[0] = chip.block_return.value_or(len);
                } else {
                    for (size_t i = 0; i < len; ++i) at(i) = args.data->block[1 + i];
                    detail.fields["data"] = bytes_to_hex({&args.data->block[1], &args.data->block[1] + len});
                    // Byte and block writes start the write cycle, so the transfers that follow
                    // may be refused.
                    chip.start_write_cycle();
                }
                return 0;
            }
            case I2C_SMBUS_BYTE_DATA:
                if (args.read_write == I2C_SMBUS_READ) {
                    args.data->byte = at(0);
                } else {
                    at(0) = args.data->byte;
                    chip.start_write_cycle();
                }
                return 0;
            case I2C_SMBUS_WORD_DATA:
                if (args.read_write == I2C_SMBUS_READ) {
                    // Words are little-endian: the low byte sits at the command offset and the
                    // high byte at the next one.
                    args.data->word = static_cast<uint16_t>(at(0) | (at(1) << 8));
                } else {
                    at(0) = static_cast<uint8_t>(args.data->word);
                    at(1) = static_cast<uint8_t>(args.data->word >> 8);
                }
                return 0;
            // Other transfer kinds, such as quick or plain byte transfers, fail with EOPNOTSUPP.
            default: return -EOPNOTSUPP;
        }
    }

    std::map<uint16_t, Chip> chips_;
    // Set by I2C_SLAVE and 0 until then, so transfers made before it go to a chip at address 0 if
    // one exists.
    uint16_t address_ = 0;
    bool pec_ = false;
};

}  // namespace

// Builds a bus from a description; its "chips" object, keyed by address, is optional.
std::shared_ptr<Device> make_i2c_bus(const json& description) { return std::make_shared<I2cBus>(description); }

}  // namespace fake_kernel
