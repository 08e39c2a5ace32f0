#pragma once
// The 72-byte sensor EEPROM image at I2C address 0x51, its product table and its reader.

#include "sarn/error.hpp"
#include "sarn/i2c.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sarn {

inline constexpr const char* kEepromTarget = "sarn::eeprom";
inline constexpr size_t kEepromSize = 72;
inline constexpr uint16_t kEepromAddress = 0x51;
inline constexpr std::array<uint8_t, 4> kEepromMagic = {'Z', 'E', 'L', 'K'};

struct EepromVariable {
    std::string_view name;
    std::string_view help;
    int32_t default_value;
};

struct EepromProduct {
    std::string_view id;
    std::span<const EepromVariable> variables;
};

// The known sensor products in table order; a variable's position is its word index.
std::span<const EepromProduct> eeprom_products();

struct EepromExtraV1 {
    uint64_t mac;
    std::string date;
    bool operator==(const EepromExtraV1&) const = default;
};
struct EepromExtraV2 {
    std::array<uint8_t, 16> uuid;
    bool operator==(const EepromExtraV2&) const = default;
};
using EepromExtra = std::variant<EepromExtraV1, EepromExtraV2>;

struct Eeprom {
    std::string product;
    std::map<std::string, int32_t> vars;
    EepromExtra extra;

    // Length, magic and CRC checks, then the decode.
    static Result<Eeprom> from_bytes(std::span<const uint8_t> bytes);
    nlohmann::json to_json() const;
};

uint32_t eeprom_crc32(std::span<const uint8_t> bytes);
Result<Eeprom> decode_eeprom_body(std::span<const uint8_t, kEepromSize> image);
Result<std::map<std::string, int32_t>> lookup_product_variables(const std::string& product,
                                                                const std::array<uint32_t, 8>& words);
// Opens /dev/<bus_name> at the EEPROM's address with packet error checking off; a failure is
// logged ("Failed to open I2C ...") and converted.
Result<I2cDevice> open_eeprom_device(const std::string& bus_name);
// Reads /dev/<bus_name>.
Result<Eeprom> read_eeprom(const std::string& bus_name);

}  // namespace sarn
