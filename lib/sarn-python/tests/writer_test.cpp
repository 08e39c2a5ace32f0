// The writer's refusals that a script cannot reach: the reader never hands it a product outside
// the table.

#include "eeprom_writer.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

using common::log::Capture;
using common::log::Level;

// Each case must fail with EepromParser and log exactly one error under sarn::eeprom; because that
// message names the product, the variable checks were never reached.
TEST(EepromImage, AProductOutsideTheTableIsRefusedBeforeTheVariablesAreLookedAt) {
    struct Case {
        const char* name;
        sarn::Eeprom eeprom;
        std::string logged;
    } cases[] = {
        {"unknown, with a fitting count",
         {"SBCCDR2", {{"N_CCD", 1}, {"BAYER", 2}}, sarn::EepromExtraV1{0, "x"}},
         "Did not find sensor product SBCCDR2"},
        {"a known one with a blank after it",
         {"SBCCDR1 ", {}, sarn::EepromExtraV2{}},
         "Did not find sensor product SBCCDR1 "},
        {"empty", {"", {{"A", 1}}, sarn::EepromExtraV1{0, ""}}, "Did not find sensor product "},
    };
    for (const auto& c : cases) {
        Capture log;
        auto image = sarn::build_eeprom_image(c.eeprom);
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error().debug(), "EepromParser") << c.name;
        EXPECT_EQ(log.messages(Level::Error, "sarn::eeprom"), std::vector<std::string>{c.logged}) << c.name;
    }
}

TEST(EepromImage, OnlyTheLow48BitsOfTheMacAreWritten) {
    // The record is built with no variables, so the table must list SBMERVIKR1 with none; the top
    // 16 bits of the MAC are 0x1234.
    auto image = sarn::build_eeprom_image({"SBMERVIKR1", {}, sarn::EepromExtraV1{0x1234AABBCCDDEEFFull, "2026"}});
    ASSERT_TRUE(image);
    // Byte 20 is the zero padding after the 10-character product, bytes 21 to 26 are the MAC, and
    // byte 27 is the date's first character.
    EXPECT_EQ(std::vector<uint8_t>(image->begin() + 20, image->begin() + 28),
              (std::vector<uint8_t>{0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, '2'}));
    auto read_back = sarn::Eeprom::from_bytes(*image);
    ASSERT_TRUE(read_back);
    // Reading back gives the 48-bit value, so the dropped bits are not restored.
    EXPECT_EQ(std::get<sarn::EepromExtraV1>(read_back->extra).mac, 0xAABBCCDDEEFFull);
}
