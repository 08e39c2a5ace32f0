/*
 * Reads a fixed-size EEPROM image over I2C and decodes it. read_eeprom opens the bus under /dev,
 * reads the image in blocks of up to 32 bytes and passes it to Eeprom::from_bytes. from_bytes
 * checks the size, the all-0xFF blank marker, the magic header, and a CRC-32 over the first 68
 * bytes against the big-endian value at offset 68. decode_eeprom_body then reads the
 * version-dependent product and extra fields, and the eight words from offset 36 get their names
 * from the table in kProducts that matches the product. to_json turns the result into JSON.
 */
#include "sarn/eeprom.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "sarn/base.hpp"
#include "sarn/i2c.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <filesystem>
#include <vector>

namespace sarn {

namespace {

// Only the names and their order are used here: the i-th entry names words[i], so no table may
// have more than eight entries.
constexpr EepromVariable kCcd[] = {{"N_CCD", "", 3}, {"BAYER", "", 0}};
constexpr EepromVariable kCmosis[] = {
    {"VERSION", "(set to 2)", 2},
    {"BAYER", "mono (0), Bayer (1), 5x5 NIR Mosaic (2), 100 Band LS (3)", 1},
    {"OFFSET", "(440 on 8M, 530 on 12M, 32920 on 50M, -1175 on GM0505, -1175 on GM2509)", -61},
    {"ADC_GAIN", "(32 on 8M, 0 on 12M, 15 on 50M, 38 on GM0505, 30 on GM2509)", 50},
    {"VRAMP", "(70 on 8M, 104 on 12M)", 109},
    {"TEMP_OFFSET", "(825 on 12M)", 1000},
    {"TEMP_SLOPEK", "(3500 on 12M)", 300},
};
constexpr EepromVariable kRoic[] = {
    {"VERSION", "(set to 2)", 2},
    {"CHIP_TYPE", "0=ROIC_LEGACY, 1=INGAS, 2=ROIC_PICO1024-048", 2},
};
constexpr EepromVariable kGoggle[] = {
    {"BAYER_1", "Right! mono (0), Bayer (1), 5x5 NIR Mosaic (2), 100 Band LS (3)", 0},
    {"BAYER_0", "Left! mono (0), Bayer (1), 5x5 NIR Mosaic (2), 100 Band LS (3)", 0},
    {"OFFSET_0", "Left", -61},
    {"ADC_GAIN_0", "Left", 50},
    {"VRAMP_0", "Left", 109},
    {"OFFSET_1", "Right", -61},
    {"ADC_GAIN_1", "Right", 50},
    {"VRAMP_1", "Right", 109},
};
constexpr EepromVariable kSonyImx[] = {
    {"VERSION", "(set to 1) version 1 is the new PCB that allows enabling of SLVS-EC", 1},
    {"IMX_TYPE",
     "0=287,1=273,2=174,3=249,4=302,5=136,6=252,7=265,8=250,9=264,10=255,11=267,12=253,13=990,14=420,15=421,16=422",
     10},
    {"BAYER", "mono (0), Bayer (1)", 1},
    {"BLACK_LEVEL", "(12 on IMX255, 15 on IMX420)", 15},
};
constexpr EepromVariable kGsense[] = {
    {"VERSION", "(set to 1)", 1}, {"BAYER", "mono (0), Bayer (1)", 0},
    {"OFFSET_LG", "", -640},      {"OFFSET_HG", "", -640},
    {"ADC_GAIN_RS", "", 35},      {"ADC_GAIN_GS", "", 31},
    {"VTD_VOLTAGE", "", 2182},
};
constexpr EepromVariable kXray[] = {
    {"VERSION", "(set to 0)", 0}, {"CHANNEL_WIDTH", "", 768}, {"BAYER", "(set to 2)", 2}};
constexpr EepromVariable kVx6600[] = {{"VOLT_SENSOR", "", 15000}};

// Product ids are compared with the decoded product text. An empty table, as for the first row,
// marks a known product that has no variables.
constexpr EepromProduct kProducts[] = {
    {"SBMERVIKR1", {}},      {"SBCCDR1", kCcd},       {"SBCMOSISR1", kCmosis},
    {"SBROICR1", kRoic},     {"SBGOGGLER1", kGoggle}, {"SBSONYIMXR1", kSonyImx},
    {"SBGSENSER1", kGsense}, {"SBXRAYR1", kXray},     {"VX6600RevB", kVx6600},
};

// Takes the first four bytes most significant first, so {0x12, 0x34, 0x56, 0x78} gives 0x12345678.
uint32_t big_endian(std::span<const uint8_t> b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

std::string field_text(std::span<const uint8_t> bytes) { return common::fixed_field_text(bytes); }

// 8-4-4-4-12 digits.
std::string uuid_text(const std::array<uint8_t, 16>& u) {
    const std::span<const uint8_t> bytes(u);
    return fmt::format("{}-{}-{}-{}-{}", common::to_hex(bytes.first(4)), common::to_hex(bytes.subspan(4, 2)),
                       common::to_hex(bytes.subspan(6, 2)), common::to_hex(bytes.subspan(8, 2)),
                       common::to_hex(bytes.subspan(10)));
}

}  // namespace

std::span<const EepromProduct> eeprom_products() { return kProducts; }

// zlib CRC-32, seeded with crc32(0, Z_NULL, 0); the size is narrowed to uInt.
uint32_t eeprom_crc32(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// Each word is reinterpreted as signed 32 bits, so a stored 0xFFFFFFC3 becomes -61. Every row with
// a matching id fills vars.
Result<std::map<std::string, int32_t>> lookup_product_variables(const std::string& product,
                                                                const std::array<uint32_t, 8>& words) {
    std::map<std::string, int32_t> vars;
    bool found = false;
    for (const auto& row : kProducts) {
        if (row.id != product) continue;
        found = true;
        for (size_t i = 0; i < row.variables.size(); ++i)
            vars[std::string(row.variables[i].name)] = static_cast<int32_t>(words[i]);
    }
    if (!found) {
        ZLOG_ERROR(kEepromTarget, "Didn't find product: {}", product);
        return fail(Error::eeprom_parser());
    }
    return vars;
}

Result<Eeprom> decode_eeprom_body(std::span<const uint8_t, kEepromSize> image) {
    // Byte 4 follows the four magic bytes that from_bytes has already checked.
    const uint8_t version = image[4];
    Eeprom eeprom;
    // Versions 0 and 1 keep a 16-byte product at offset 5, a MAC in bytes 21 to 26 and nine bytes
    // of text at 27, which to_json shows as "date".
    if (version == 0 || version == 1) {
        eeprom.product = field_text(image.subspan(5, 16));
        uint64_t mac = 0;
        // Big-endian into the low 48 bits, so bytes 00 11 22 33 44 55 give 0x001122334455.
        for (size_t i = 21; i < 27; ++i) mac = (mac << 8) | image[i];
        eeprom.extra = EepromExtraV1{mac, field_text(image.subspan(27, 9))};
    } else if (version == 2) {
        eeprom.product = field_text(image.subspan(5, 15));
        EepromExtraV2 extra;
        std::copy(image.begin() + 20, image.begin() + 36, extra.uuid.begin());
        eeprom.extra = extra;
    } else {
        ZLOG_ERROR(kEepromTarget, "Unsupported version found - {}", version);
        return fail(Error::eeprom_parser());
    }
    std::array<uint32_t, 8> words;
    // The words start at offset 36 in every version; the last one ends at 36 + 4 * 8 = 68, just
    // before the CRC.
    for (size_t i = 0; i < words.size(); ++i) words[i] = big_endian(image.subspan(36 + 4 * i, 4));
    auto vars = lookup_product_variables(eeprom.product, words);
    if (!vars) return fail(std::move(vars.error()));
    eeprom.vars = std::move(*vars);
    return eeprom;
}

Result<Eeprom> Eeprom::from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != kEepromSize)
        return fail(Error::eeprom_other("EEPROM: from_bytes() number of bytes do not fit EEPROM size"));
    // Checked before the magic, so a blank chip gets its own error and not a bad-magic error.
    if (bytes[0] == 0xFF && bytes[1] == 0xFF && bytes[2] == 0xFF && bytes[3] == 0xFF)
        return fail(Error::eeprom_uninitialized());
    if (!std::equal(kEepromMagic.begin(), kEepromMagic.end(), bytes.begin()))
        return fail(Error::eeprom_other(fmt::format("EEPROM: Unexpected magic header: [{:02x}, {:02x}, {:02x}, {:02x}]",
                                                    bytes[0], bytes[1], bytes[2], bytes[3])));
    // The CRC covers bytes 0 to 67: magic, version, fields and words.
    const uint32_t stored = big_endian(bytes.subspan(68, 4));
    const uint32_t computed = eeprom_crc32(bytes.first(68));
    if (stored != computed) {
        // Both sides are printed byte-reversed, as the stored bytes read little-endian.
        ZLOG_DEBUG(kEepromTarget, "CRC expected: {:08x} - calculated: {:08x}", __builtin_bswap32(stored),
                   __builtin_bswap32(computed));
        return fail(Error::eeprom_checksum());
    }
    // The size checked at run time makes this fixed-extent span valid.
    return decode_eeprom_body(bytes.first<kEepromSize>());
}

nlohmann::json Eeprom::to_json() const {
    nlohmann::json extra_json;
    if (auto* v1 = std::get_if<EepromExtraV1>(&extra))
        extra_json = {{"V1", {{"date", v1->date}, {"mac", v1->mac}}}};
    else
        extra_json = {{"V2", {{"uuid", uuid_text(std::get<EepromExtraV2>(extra).uuid)}}}};
    // object() makes an empty vars map come out as {} and not null.
    nlohmann::json vars_json = nlohmann::json::object();
    for (const auto& [name, value] : vars) vars_json[name] = value;
    return {{"extra", extra_json}, {"product", product}, {"vars", vars_json}};
}

Result<I2cDevice> open_eeprom_device(const std::string& bus_name) {
    // For example, "i2c-1" gives "/dev/i2c-1".
    const std::string path = (std::filesystem::path("/dev") / bus_name).native();
    auto opened = I2cDevice::open(path, kEepromAddress);
    if (opened) {
        // A failed PEC change replaces the device with its error, so it goes through the same
        // logging path as a failed open.
        if (auto pec = opened->set_pec(false); !pec) opened = std::unexpected(pec.error());
    }
    if (!opened) {
        ZLOG_ERROR(kEepromTarget, "Failed to open I2C {} - {}", path, opened.error().debug());
        return fail(opened.error().to_error());
    }
    return std::move(*opened);
}

Result<Eeprom> read_eeprom(const std::string& bus_name) {
    auto opened = open_eeprom_device(bus_name);
    if (!opened) return fail(std::move(opened.error()));
    I2cDevice& device = *opened;
    std::vector<uint8_t> image;
    while (image.size() < kEepromSize) {
        // Each block asks for at most the bytes still missing, read from the register at the low
        // byte of the offset; offset grows by what was actually received.
        const size_t offset = image.size();
        uint8_t block[32];
        auto got = device.read_i2c_block(static_cast<uint8_t>(offset),
                                         static_cast<uint8_t>(std::min<size_t>(32, kEepromSize - offset)), block);
        // A transfer that yields nothing would never finish the image.
        if (got && *got == 0) got = std::unexpected(I2cError::errno_only(EIO));
        if (!got) {
            ZLOG_ERROR(kEepromTarget, "Failed to read i2c block (from {}) - {}", offset, got.error().debug());
            return fail(got.error().to_error());
        }
        image.insert(image.end(), block, block + *got);
    }
    // Closed before decoding, so decoding works on the copied image alone.
    device.close();
    return Eeprom::from_bytes(image);
}

// The bus is the one named by this object's i2c_name.
Result<Eeprom> Iic::read_eeprom() const { return sarn::read_eeprom(i2c_name()); }

}  // namespace sarn
