/*
 * Tests decoding of a 72-byte EEPROM image into an Eeprom holding a product id, named variables
 * and version-specific extra fields, along with its CRC, its JSON form, the product table and
 * reading the image over I2C. Images come from eeprom_image(version, product, words, extra).
 * Eeprom::from_bytes checks size, magic, erased state, checksum, version and product, and maps the
 * words onto the product's variable list. EepromBus loads a chip into a FakeKernel I2C node and
 * checks the ioctl sequence, the logs, and that the node is closed on every path tested.
 */
#include "sarn/eeprom.hpp"

#include "common/log.hpp"
#include "fake_kernel.hpp"
#include "eeprom_image.hpp"
#include "sarn/base.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using common::log::Capture;
using common::log::Level;
using fake_kernel::FakeKernel;
using sarn::Eeprom;
using sarn::Error;

namespace {

using Image = std::vector<uint8_t>;

using fixtures::eeprom_image;
using fixtures::put_be32;

// The version-1 extra bytes: six bytes that decode as the MAC, then eight ASCII characters that
// decode as the date.
std::vector<uint8_t> v1_extra() {
    std::vector<uint8_t> e = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (char c : std::string("20261215")) e.push_back(static_cast<uint8_t>(c));
    return e;
}

std::string hex(const Image& image) { return fixtures::to_hex(image); }

}  // namespace

// Fixes the CRC variant by its result on the nine ASCII digits 1 to 9.
TEST(EepromCrc, CheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(sarn::eeprom_crc32(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0xCBF43926u);
}

TEST(EepromDecode, Table) {
    // Words map onto the product's variables in table order and are read as signed, so 0xFFFFFFC3
    // becomes -61. Words beyond the list are dropped, as the six 7s in the version 1 case show.
    // Versions 0 to 2 decode. Version 3 and an unknown product (a trailing space is enough) give
    // EepromParser, an all-0xFF image gives EepromUninitialized, and any size other than 72 is
    // refused.
    struct Case {
        const char* name;
        Image image;
        std::optional<std::string> failure;  // debug form
        std::string product;
        std::map<std::string, int32_t> vars;
    } cases[] = {
        {"version 1",
         eeprom_image(1, "SBCCDR1", {3, 1, 7, 7, 7, 7, 7, 7}, v1_extra()),
         {},
         "SBCCDR1",
         {{"BAYER", 1}, {"N_CCD", 3}}},
        {"version 0", eeprom_image(0, "SBCCDR1", {3, 1}, v1_extra()), {}, "SBCCDR1", {{"BAYER", 1}, {"N_CCD", 3}}},
        {"negative word",
         eeprom_image(1, "SBCMOSISR1", {2, 1, 0xFFFFFFC3u, 50, 109, 1000, 300}),
         {},
         "SBCMOSISR1",
         {{"ADC_GAIN", 50},
          {"BAYER", 1},
          {"OFFSET", -61},
          {"TEMP_OFFSET", 1000},
          {"TEMP_SLOPEK", 300},
          {"VERSION", 2},
          {"VRAMP", 109}}},
        {"version 2",
         eeprom_image(2, "SBROICR1", {2, 1}, std::vector<uint8_t>(16, 0xab)),
         {},
         "SBROICR1",
         {{"CHIP_TYPE", 1}, {"VERSION", 2}}},
        {"no variables", eeprom_image(1, "SBMERVIKR1", {}), {}, "SBMERVIKR1", {}},
        {"version 3", eeprom_image(3, "SBCCDR1", {}), "EepromParser", "", {}},
        {"unknown product", eeprom_image(1, "SBCCDR1 ", {}), "EepromParser", "", {}},
        {"erased", Image(72, 0xFF), "EepromUninitialized", "", {}},
        {"short", Image(71, 0), "EepromOther(\"EEPROM: from_bytes() number of bytes do not fit EEPROM size\")", "", {}},
        {"long", Image(73, 0), "EepromOther(\"EEPROM: from_bytes() number of bytes do not fit EEPROM size\")", "", {}},
    };
    for (const auto& c : cases) {
        Capture log;
        auto e = Eeprom::from_bytes(c.image);
        if (c.failure) {
            ASSERT_FALSE(e) << c.name;
            EXPECT_EQ(e.error().debug(), *c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(e) << c.name << ": " << e.error().debug();
        EXPECT_EQ(e->product, c.product) << c.name;
        EXPECT_EQ(e->vars, c.vars) << c.name;
        // A successful decode logs nothing.
        EXPECT_TRUE(log.entries().empty()) << c.name;
    }
}

TEST(EepromDecode, ExtraFieldsAndFailureLogs) {
    auto v1 = Eeprom::from_bytes(eeprom_image(1, "SBCCDR1", {}, v1_extra()));
    ASSERT_TRUE(v1);
    // The MAC bytes 00 11 22 33 44 55, read big-endian, give 0x1122334455 = 73588229205.
    EXPECT_EQ(std::get<sarn::EepromExtraV1>(v1->extra), (sarn::EepromExtraV1{73588229205ull, "20261215"}));

    std::vector<uint8_t> uuid;
    for (int i = 0; i < 16; ++i) uuid.push_back(static_cast<uint8_t>(i * 17));
    // A product passed with explicit NUL padding still decodes.
    auto v2 = Eeprom::from_bytes(eeprom_image(2, std::string("SBROICR1\0\0\0\0\0\0\0", 15), {}, uuid));
    ASSERT_TRUE(v2);
    // Byte 15 is 15 * 17 = 255, so the last of the sixteen uuid bytes lands at index 15.
    EXPECT_EQ(std::get<sarn::EepromExtraV2>(v2->extra).uuid[15], 255);

    Capture log;
    EXPECT_FALSE(Eeprom::from_bytes(eeprom_image(3, "SBCCDR1", {})));
    EXPECT_FALSE(Eeprom::from_bytes(eeprom_image(1, "SBCCDR1 ", {})));
    // Each failure logs one Error entry under sarn::eeprom.
    EXPECT_EQ(log.messages(Level::Error, "sarn::eeprom"),
              (std::vector<std::string>{"Unsupported version found - 3", "Didn't find product: SBCCDR1 "}));
}

TEST(EepromDecode, MagicAndChecksum) {
    Image bad_magic = eeprom_image(1, "SBCCDR1", {});
    // Any other magic fails, with the four bytes listed in lowercase hex.
    bad_magic[0] = 0x12, bad_magic[1] = 0x34, bad_magic[2] = 0x0A, bad_magic[3] = 0xFF;
    EXPECT_EQ(Eeprom::from_bytes(bad_magic).error().debug(),
              "EepromOther(\"EEPROM: Unexpected magic header: [12, 34, 0a, ff]\")");

    // Flips one bit at offsets 4, 13, ... 67, all inside the 68 bytes the CRC covers, and every
    // flip must report EepromChecksum.
    for (size_t i = 4; i < 68; i += 9) {
        Image changed = eeprom_image(1, "SBCCDR1", {3, 1});
        changed[i] ^= 0x01;
        EXPECT_EQ(Eeprom::from_bytes(changed).error().kind(), Error::Kind::EepromChecksum) << i;
    }
    Image stored = eeprom_image(1, "SBCCDR1", {3, 1});
    const uint32_t computed = sarn::eeprom_crc32(std::span(stored).first(68));
    // Replaces the stored CRC word at offset 68 with a known value.
    put_be32(stored, 68, 0x12345678);
    Capture log;
    EXPECT_FALSE(Eeprom::from_bytes(stored));
    // The debug log shows the stored word as 78563412 for the bytes written as 12 34 56 78, and
    // shows the computed CRC byte-swapped to the same order.
    EXPECT_EQ(log.messages(Level::Debug, "sarn::eeprom"),
              std::vector<std::string>{
                  fmt::format("CRC expected: 78563412 - calculated: {:08x}", __builtin_bswap32(computed))});
}

TEST(EepromJson, SortedKeysAndForms) {
    // 0xFFFFFFFF becomes BAYER -1; the JSON has sorted keys, the MAC as a number and the extra
    // fields tagged by version.
    auto v1 = Eeprom::from_bytes(eeprom_image(1, "SBCCDR1", {3, 0xFFFFFFFFu}, v1_extra()));
    EXPECT_EQ(
        v1->to_json().dump(),
        R"({"extra":{"V1":{"date":"20261215","mac":73588229205}},"product":"SBCCDR1","vars":{"BAYER":-1,"N_CCD":3}})");
    std::vector<uint8_t> uuid = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    auto v2 = Eeprom::from_bytes(eeprom_image(2, "SBMERVIKR1", {}, uuid));
    // The V2 uuid prints as lowercase hex in 8-4-4-4-12 groups.
    EXPECT_EQ(v2->to_json().dump(),
              R"({"extra":{"V2":{"uuid":"12345678-9abc-def0-0123-456789abcdef"}},"product":"SBMERVIKR1","vars":{}})");
}

TEST(EepromProducts, TableOrder) {
    // The indexes below depend on this order: entry 4 is SBGOGGLER1 with 8 variables, and entry 2
    // is SBCMOSISR1, whose third variable defaults to -61.
    std::vector<std::string> ids;
    for (const auto& p : sarn::eeprom_products()) ids.emplace_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"SBMERVIKR1", "SBCCDR1", "SBCMOSISR1", "SBROICR1", "SBGOGGLER1",
                                             "SBSONYIMXR1", "SBGSENSER1", "SBXRAYR1", "VX6600RevB"}));
    EXPECT_EQ(sarn::eeprom_products()[4].variables.size(), 8u);
    EXPECT_EQ(sarn::eeprom_products()[2].variables[2].default_value, -61);
}

// Loads one chip at address 0x51 on /dev/i2c-3, with its image given as hex and any further chip
// options merged in.
struct EepromBus : ::testing::Test {
    FakeKernel fk;
    void load(const Image& image, nlohmann::json chip = nlohmann::json::object()) {
        chip["image_hex"] = hex(image);
        fk.load({{"kind", "i2c"}, {"path", "/dev/i2c-3"}, {"chips", {{"0x51", chip}}}});
    }
};

TEST_F(EepromBus, ReadsInThreeBlocksAndCloses) {
    load(eeprom_image(1, "SBCCDR1", {3, 1}, v1_extra()));
    // Reads through an Iic handle; the call log shows that the node opened is /dev/i2c-3.
    sarn::Iic iic{"/sys/x", "/sys/x/i2c-3", std::nullopt};
    auto e = iic.read_eeprom();
    ASSERT_TRUE(e) << e.error().debug();
    EXPECT_EQ(e->vars.at("N_CCD"), 3);
    const auto calls = fk.calls("/dev/i2c-3");
    std::vector<std::string> seen;
    for (const auto& c : calls) {
        std::string s = c["op"];
        if (c.contains("address") && c["op"] == "I2C_SLAVE") s += " " + std::to_string(c["address"].get<int>());
        if (c["op"] == "I2C_PEC") s += " " + std::to_string(c["pec"].get<int>());
        if (c["op"] == "I2C_SMBUS") s += fmt::format(" {} {}", c["command"].get<int>(), c["length"].get<int>());
        seen.push_back(s);
    }
    // Address 0x51 is 81 and PEC is turned off. The 72 bytes come as blocks of 32, 32 and 8 from
    // offsets 0, 32 and 64, and then the node is closed.
    EXPECT_EQ(seen, (std::vector<std::string>{"open", "I2C_SLAVE 81", "I2C_PEC 0", "I2C_SMBUS 0 32", "I2C_SMBUS 32 32",
                                              "I2C_SMBUS 64 8", "close"}));
}

TEST_F(EepromBus, FailuresAreLoggedConvertedAndCloseTheNode) {
    // Each case fails one step: a block read, the I2C_SLAVE or I2C_PEC ioctl, or a read that
    // returns zero bytes, which is logged as EIO. All of them map to the same Io error and log one
    // Error line, and the node is closed last.
    struct Case {
        const char* name;
        nlohmann::json chip;
        const char* op;
        unsigned nth;
        int err;
        std::string log;
        std::string debug;
    } cases[] = {
        {"second block fails",
         {},
         "I2C_SMBUS",
         2,
         EIO,
         "Failed to read i2c block (from 32) - Errno(EIO)",
         "Io(Custom { kind: Other, error: \"I2C device layer failed with a C library error\" })"},
        {"slave address refused",
         {},
         "I2C_SLAVE",
         1,
         EBUSY,
         "Failed to open I2C /dev/i2c-3 - Errno(EBUSY)",
         "Io(Custom { kind: Other, error: \"I2C device layer failed with a C library error\" })"},
        {"PEC refused",
         {},
         "I2C_PEC",
         1,
         ENOTTY,
         "Failed to open I2C /dev/i2c-3 - Errno(ENOTTY)",
         "Io(Custom { kind: Other, error: \"I2C device layer failed with a C library error\" })"},
        {"a transfer of zero bytes",
         {{"block_return", 0}},
         "",
         0,
         0,
         "Failed to read i2c block (from 0) - Errno(EIO)",
         "Io(Custom { kind: Other, error: \"I2C device layer failed with a C library error\" })"},
    };
    for (const auto& c : cases) {
        FakeKernel fresh;
        load(eeprom_image(1, "SBCCDR1", {}), c.chip);
        // An empty op injects nothing; that case fails through block_return instead.
        if (*c.op) fk.inject("/dev/i2c-3", c.op, c.nth, c.err);
        Capture log;
        auto e = sarn::read_eeprom("i2c-3");
        ASSERT_FALSE(e) << c.name;
        EXPECT_EQ(e.error().debug(), c.debug) << c.name;
        EXPECT_EQ(log.messages(Level::Error, "sarn::eeprom"), std::vector<std::string>{c.log}) << c.name;
        EXPECT_EQ(fk.ops("/dev/i2c-3").back(), "close") << c.name;
    }
}

TEST_F(EepromBus, MissingNodeIsNotFound) {
    Capture log;
    auto e = sarn::read_eeprom("i2c-9");
    ASSERT_FALSE(e);
    // With no node present, the Io error keeps NotFound and the log carries its debug form.
    EXPECT_EQ(e.error().io_error()->kind(), common::ErrorKind::NotFound);
    EXPECT_EQ(log.messages(Level::Error, "sarn::eeprom"),
              std::vector<std::string>{"Failed to open I2C /dev/i2c-9 - Io(Os { code: 2, kind: NotFound, message: \"No "
                                       "such file or directory\" })"});
}

TEST_F(EepromBus, ADeviceThatGivesMoreThanAskedNeverOverrunsTheImage) {
    // 40 claims more than a block holds; 20 and 32 overshoot the last, 8-byte transfer.
    for (int claim : {40, 32, 20}) {
        FakeKernel fresh;
        load(eeprom_image(1, "SBCCDR1", {}), {{"block_return", claim}});
        auto over = sarn::read_eeprom("i2c-3");
        ASSERT_FALSE(over) << claim;
        // The excess shows up as an image of the wrong length, the same error a short or long
        // image gives, and the node is still closed.
        EXPECT_EQ(over.error().debug(), "EepromOther(\"EEPROM: from_bytes() number of bytes do not fit EEPROM size\")");
        EXPECT_EQ(fk.ops("/dev/i2c-3").back(), "close");
    }
}
