/*
 * Tests the display and debug text of each sarn::Error constructor, the name table for Hailo
 * status codes and the conversion of dornel camera errors. Display is the short message, while
 * debug names the variant with its payload and quotes and escapes any strings.
 */
#include "sarn/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using sarn::Error;

TEST(SarnError, DisplayAndDebugForms) {
    // Io errors carry either an OS code with its kind and message or a custom Other text. Hailo
    // statuses print by name, and a code past the table prints as Unknown(n). Checksum bytes print
    // as a decimal list.
    struct Case {
        Error error;
        std::string display, debug;
    } cases[] = {
        {Error::io_errno(ENOENT), "IO error",
         "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
        {Error::io_other("Failed to parse temperature"), "IO error",
         "Io(Custom { kind: Other, error: \"Failed to parse temperature\" })"},
        {Error::pci(), "Error for the PCI device", "PciError"},
        {Error::canceled(), "Canceled", "Canceled(Canceled)"},
        {Error::missing_video("0000:01:00.00"), "Missing video device for AFE at 0000:01:00.00",
         "MissingVideo(\"0000:01:00.00\")"},
        {Error::checksum("0000:01:00.00", {1, 255, 0}), "Checksum mismatch for 0000:01:00.00",
         "Checksum(\"0000:01:00.00\", [1, 255, 0])"},
        {Error::other("Did not find CPU temperature device"),
         "Other unknown error: Did not find CPU temperature device", "Other(\"Did not find CPU temperature device\")"},
        {Error::other("say \"hi\"\n"), "Other unknown error: say \"hi\"\n", "Other(\"say \\\"hi\\\"\\n\")"},
        {Error::hailo(4), "Hailo error: Timeout", "Hailo(Timeout)"},
        {Error::hailo(61), "Hailo error: NotFound", "Hailo(NotFound)"},
        {Error::hailo(98), "Hailo error: StatusCount", "Hailo(StatusCount)"},
        {Error::hailo(1), "Hailo error: Uninitialized", "Hailo(Uninitialized)"},
        {Error::hailo(500), "Hailo error: Unknown(500)", "Hailo(Unknown(500))"},
        {Error::eeprom_parser(), "Error parsing EEPROM", "EepromParser"},
        {Error::eeprom_checksum(), "Checksum mismatch", "EepromChecksum"},
        {Error::eeprom_uninitialized(), "EEPROM is not initialized", "EepromUninitialized"},
        {Error::eeprom_other("EEPROM: x"), "Other EEPROM error: EEPROM: x", "EepromOther(\"EEPROM: x\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display) << c.debug;
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // An empty byte list prints as [].
    EXPECT_EQ(Error::checksum("a", {}).debug(), "Checksum(\"a\", [])");
}

TEST(SarnError, HailoStatusNamesInValueOrder) {
    // Spot checks spread across the status range, so a shifted entry in the table shows up.
    const std::pair<uint32_t, const char*> names[] = {
        {0, "Success"},
        {26, "InvalidHef"},
        {43, "ControlResponseMd5Mismatch"},
        {60, "ThreadNotJoinable"},
        {61, "NotFound"},
        {73, "DeviceInUse"},
        {79, "NotSupported"},
        {89, "ConnectionRefused"},
        {96, "DeviceNotConnected"},
        {97, "DeviceTemporarilyUnavailable"},
    };
    for (auto [status, name] : names) EXPECT_EQ(sarn::hailo_status_name(status), name) << status;
}

TEST(SarnError, FromCameraErrors) {
    // An errno from dornel stays an Io error with the same code; canceled becomes Canceled, and
    // refused becomes Other with its text kept.
    const auto io = Error::from(dornel::Error::from_errno(EIO));
    EXPECT_EQ(io.kind(), Error::Kind::Io);
    EXPECT_EQ(io.io_error()->raw_os_error(), EIO);
    EXPECT_EQ(Error::from(dornel::Error::canceled()).debug(), "Canceled(Canceled)");
    const auto refused = Error::from(dornel::Error::refused("Control sensor_type not found"));
    EXPECT_EQ(refused.debug(), "Other(\"Control sensor_type not found\")");
}
