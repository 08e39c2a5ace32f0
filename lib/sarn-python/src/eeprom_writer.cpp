/*
 * Turns an Eeprom record into the sensor EEPROM's 72-byte image and writes it over I2C.
 * build_eeprom_image checks the product and variables against eeprom_products(), then lays out the
 * magic, a version byte at 4, the version's own fields, the variables as big-endian words from 36,
 * and eeprom_crc32 of bytes 0 to 67 at 68. write_eeprom opens the bus device, builds the image,
 * then sends it block by block.
 */
#include "eeprom_writer.hpp"

#include "common/log.hpp"
#include "sarn/i2c.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace sarn {

namespace {

// The 72 bytes go in 16-byte blocks at offsets 0, 16, 32, 48 and 64, and the last block carries 8
// bytes.
constexpr size_t kBlockSize = 16;
// Bytes 27 to 35, ending just before the variables at 36.
constexpr size_t kDateSize = 9;
constexpr auto kWriteCycleLimit = std::chrono::milliseconds(100);
// A short rest between acknowledge polls keeps the bus usable for others.
constexpr auto kPollPause = std::chrono::microseconds(200);

void put_be32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Copies at most size bytes with no terminator; a shorter text leaves the rest of the zeroed image
// as zero, and a longer one is cut.
void put_text(uint8_t* at, std::string_view text, size_t size) {
    std::copy_n(text.begin(), std::min(text.size(), size), at);
}

// Polls until the EEPROM acknowledges again or the write cycle's time is over; neither
// outcome is an error.
void wait_for_write_cycle(I2cDevice& device, uint8_t poll_register) {
    const auto start = std::chrono::steady_clock::now();
    // A failed read means the chip has not answered yet; the loop ends at the first successful
    // read.
    while (!device.read_byte_data(poll_register)) {
        if (std::chrono::steady_clock::now() - start >= kWriteCycleLimit) return;
        std::this_thread::sleep_for(kPollPause);
    }
}

}  // namespace

Result<std::array<uint8_t, kEepromSize>> build_eeprom_image(const Eeprom& eeprom) {
    const auto products = eeprom_products();
    const auto row =
        std::find_if(products.begin(), products.end(), [&](const EepromProduct& p) { return p.id == eeprom.product; });
    if (row == products.end()) {
        ZLOG_ERROR(kEepromTarget, "Did not find sensor product {}", eeprom.product);
        return fail(Error::eeprom_parser());
    }
    // When the counts are equal, a misnamed variable is still caught by the lookup below.
    if (eeprom.vars.size() != row->variables.size()) {
        ZLOG_ERROR(kEepromTarget, "Number of variables does not match {}, expected {}", eeprom.vars.size(),
                   row->variables.size());
        return fail(Error::eeprom_parser());
    }
    std::array<uint8_t, kEepromSize> image{};
    for (size_t i = 0; i < row->variables.size(); ++i) {
        const auto name = std::string(row->variables[i].name);
        auto found = eeprom.vars.find(name);
        if (found == eeprom.vars.end()) {
            ZLOG_ERROR(kEepromTarget, "Could not find variable {}", name);
            return fail(Error::eeprom_parser());
        }
        // Variables go in table order, not the map's: the third one sits at 44 to 47, and bytes 36
        // to 67 hold eight words before the CRC.
        put_be32(&image[36 + 4 * i], static_cast<uint32_t>(found->second));
    }
    std::copy(kEepromMagic.begin(), kEepromMagic.end(), image.begin());
    if (auto* v1 = std::get_if<EepromExtraV1>(&eeprom.extra)) {
        // A date read with invalid bytes comes back longer (U+FFFD is three bytes); cutting it
        // would store a different date.
        if (v1->date.size() > kDateSize) {
            ZLOG_ERROR(kEepromTarget, "Date of {} bytes does not fit its {}-byte field", v1->date.size(), kDateSize);
            return fail(Error::eeprom_other("date does not fit its 9-byte field"));
        }
        image[4] = 1;
        put_text(&image[5], eeprom.product, 16);
        // Only the low 48 bits are written, most significant first: 0x1234AABBCCDDEEFF writes AA
        // BB CC DD EE FF.
        for (size_t i = 0; i < 6; ++i) image[21 + i] = static_cast<uint8_t>(v1->mac >> (40 - 8 * i));
        put_text(&image[27], v1->date, kDateSize);
    } else {
        const auto& v2 = std::get<EepromExtraV2>(eeprom.extra);
        image[4] = 2;
        // Version 2 gets one byte less for the product, bytes 5 to 19, because its UUID starts at
        // 20.
        put_text(&image[5], eeprom.product, 15);
        std::copy(v2.uuid.begin(), v2.uuid.end(), image.begin() + 20);
    }
    put_be32(&image[68], eeprom_crc32(std::span(image).first(68)));
    return image;
}

Result<void> write_eeprom(std::string bus_name, const Eeprom& eeprom) {
    auto opened = sarn::open_eeprom_device(bus_name);
    if (!opened) return fail(std::move(opened.error()));
    // Every refusal comes before the first transfer: a rejected record leaves the EEPROM as it was.
    auto image = build_eeprom_image(eeprom);
    if (!image) return fail(std::move(image.error()));
    for (size_t offset = 0; offset < kEepromSize; offset += kBlockSize) {
        const size_t length = std::min(kBlockSize, kEepromSize - offset);
        auto written = opened->write_i2c_block(static_cast<uint8_t>(offset), std::span(*image).subspan(offset, length));
        // A failed block stops the loop, and the blocks before it have already been written.
        if (!written) {
            ZLOG_ERROR(kEepromTarget, "Failed to write byte ({}) - {}", offset, written.error().debug());
            return fail(written.error().to_error());
        }
        // Polls at the first address past the block just sent, which is 16 after the first block.
        wait_for_write_cycle(*opened, static_cast<uint8_t>(offset + length));
    }
    return {};
}

}  // namespace sarn
