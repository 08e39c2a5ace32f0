#pragma once
// Writes an Eeprom record back to the sensor EEPROM as a fresh 72-byte image.

#include "sarn/eeprom.hpp"

#include <array>
#include <string>

namespace sarn {

// Checks the record against the product table and builds the image, CRC included.
Result<std::array<uint8_t, kEepromSize>> build_eeprom_image(const Eeprom& eeprom);

// Opens /dev/<bus_name>, builds the image and writes it in five block transfers, waiting after
// each one for the EEPROM to finish its write cycle (at most 100 ms).
Result<void> write_eeprom(std::string bus_name, const Eeprom& eeprom);

}  // namespace sarn
