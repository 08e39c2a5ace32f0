/*
 * Tests the PCI scan and link readers against a SysfsTree built under tree.root().
 * find_pci_devices lists sys/bus/pci/devices, reads each entry's vendor and device with
 * read_sysfs_string, and parses the names of matching entries into domain, bus, device and
 * function. read_link_width and read_link_speed read the files of one found function.
 */
#include "sarn/pci.hpp"

#include "common/log.hpp"
#include "sysfs_fixture.hpp"

#include <gtest/gtest.h>

using common::log::Capture;
using common::log::Level;
using fixtures::SysfsTree;
using sarn::Error;

namespace {
// Gives options for a function with the given ids and no link width or speed file.
SysfsTree::PciOptions ids(const char* vendor = "0x1e7c", const char* device = "0x7311") {
    return {vendor, device, {}, {}};
}
}  // namespace

TEST(PciScan, EntryNamesParseAsDecimalFields) {
    // Names are parsed as decimal, so '0a' and a bus of 256 fail while 255 passes, and a leading
    // '+' is accepted. The address prints with a domain of at least four digits and a two-digit
    // bus, device and function, so function 4 reads 04.
    struct Case {
        std::string name;
        std::optional<std::string> address;  // none: the scan fails with PciError
    } cases[] = {
        {"0000:01:00.0", "0000:01:00.00"},  {"0000:10:00.0", "0000:10:00.00"},
        {"+0001:02:03.4", "0001:02:03.04"}, {"10000:255:123.45", "10000:255:123.45"},
        {"0000:0a:00.0", std::nullopt},     {"0000:256:00.0", std::nullopt},
        {"0000:01:00", std::nullopt},       {"0000:01:00.0.1", std::nullopt},
        {"0000:01:02:00.0", std::nullopt},  {"0000:-1:00.0", std::nullopt},
        {"0000::00.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SysfsTree tree;
        tree.add_pci_function(c.name, ids());
        tree.add_pci_function("0000:0b:00.0", ids("0x1e7c", "0x9999"));  // never parsed: ids differ
        Capture log;
        auto found = sarn::find_pci_devices("0x1e7c", "0x7311", tree.root());
        if (c.address) {
            ASSERT_TRUE(found) << c.name << ": " << found.error().debug();
            ASSERT_EQ(found->size(), 1u);
            EXPECT_EQ(found->front().address(), *c.address);
            EXPECT_EQ(found->front().path, tree.root() / "sys/bus/pci/devices" / c.name) << "the link, not its target";
        } else {
            ASSERT_FALSE(found) << c.name;
            EXPECT_EQ(found.error().kind(), Error::Kind::PciError);
            // A bad name fails the whole scan with PciError and one Error log that names the
            // entry.
            EXPECT_EQ(log.messages(Level::Error, "sarn::pci"),
                      std::vector<std::string>{"Failed to parse PCI string " + c.name});
        }
    }
}

TEST(PciScan, FieldsAndDirectoryOrder) {
    SysfsTree tree;
    tree.add_pci_function("0000:10:00.0", ids());
    tree.add_pci_function("0001:02:03.4", ids());
    tree.add_pci_function("0000:03:00.0", ids("0x1e7c", "0x7310"));
    tree.add_pci_function("0000:04:00.0", ids("0x1E7C", "0x7311"));  // comparison is case-sensitive
    auto found = sarn::find_pci_devices("0x1e7c", "0x7311", tree.root());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    // Directory order is not fixed, so the addresses are compared as a set.
    std::set<std::string> addresses;
    for (const auto& pci : *found) addresses.insert(pci.address());
    EXPECT_EQ(addresses, (std::set<std::string>{"0000:10:00.00", "0001:02:03.04"}));
    const auto& bus10 = found->front().bus == 10 ? found->front() : found->back();
    EXPECT_EQ(bus10.domain, 0u);
    EXPECT_EQ(bus10.device, 0u);
    EXPECT_EQ(bus10.function, 0u);
    // No match gives an empty list, not an error.
    EXPECT_TRUE(sarn::find_pci_devices("0x1e7c", "0x1234", tree.root())->empty());
}

TEST(PciScan, UnreadableVendorFailsEveryScan) {
    SysfsTree tree;
    tree.add_pci_function("0000:01:00.0", ids());
    tree.add_pci_function("0000:02:00.0", ids("0x1022", "0x15eb"));
    // The vendor file of a non-matching function is made unreadable, and reading it gives EISDIR.
    tree.make_unreadable(tree.root() / "sys/bus/pci/devices/0000:02:00.0/vendor");
    // Every scan fails whatever device id is sought, so the vendor file is read for every entry.
    for (const char* device : {"0x7311", "0x15eb", "0xffff"}) {
        auto found = sarn::find_pci_devices("0x1e7c", device, tree.root());
        ASSERT_FALSE(found) << device;
        EXPECT_EQ(found.error().kind(), Error::Kind::Io);
        EXPECT_EQ(found.error().io_error()->raw_os_error(), EISDIR);
    }
}

TEST(PciScan, MissingDeviceDirectoryIsIo) {
    SysfsTree tree;
    tree.remove(tree.root() / "sys/bus/pci");
    auto found = sarn::find_pci_devices("0x1e7c", "0x7311", tree.root());
    ASSERT_FALSE(found);
    // A missing devices directory is an Io error with NotFound.
    EXPECT_EQ(found.error().io_error()->kind(), common::ErrorKind::NotFound);
}

TEST(PciLink, WidthTable) {
    // Width text is trimmed and then parsed as u32, so '+4' passes. Other text, a minus sign, an
    // empty file or an overflow fails with PciError and logs the trimmed text. A missing file is
    // an Io NotFound error and logs nothing.
    struct Case {
        std::optional<std::string> text;  // none: no file
        std::optional<uint32_t> width;
    } cases[] = {
        {"4\n", 4},
        {"+4", 4},
        {" 16 \n", 16},
        {"x4", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"4294967296", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SysfsTree tree;
        const auto link = tree.add_pci_function("0000:01:00.0", {"0x1e7c", "0x7311", c.text, "8.0 GT/s PCIe \n"});
        sarn::PciDev pci{link, 0, 1, 0, 0};
        Capture log;
        auto width = sarn::read_link_width(pci);
        if (c.width) {
            ASSERT_TRUE(width) << *c.text;
            EXPECT_EQ(*width, *c.width);
        } else if (c.text) {
            ASSERT_FALSE(width) << *c.text;
            EXPECT_EQ(width.error().kind(), Error::Kind::PciError);
            const std::string trimmed = c.text == " 16 \n" ? "16" : *c.text;
            EXPECT_EQ(log.messages(Level::Error, "sarn::pci"),
                      std::vector<std::string>{"Failed to parse PCI link width: " + trimmed});
        } else {
            ASSERT_FALSE(width);
            EXPECT_EQ(width.error().io_error()->kind(), common::ErrorKind::NotFound);
            EXPECT_TRUE(log.entries().empty());
        }
        // The speed comes back with its trailing white space trimmed in every case, whatever the
        // width does.
        EXPECT_EQ(*sarn::read_link_speed(pci), "8.0 GT/s PCIe");
    }
}

TEST(SysfsString, TrimsWhiteSpaceKeepsNulsAndRefusesBadUtf8) {
    SysfsTree tree;
    // read_sysfs_string trims surrounding white space but keeps an embedded NUL; invalid UTF-8 is
    // InvalidData, and a missing file keeps ENOENT.
    EXPECT_EQ(*sarn::read_sysfs_string(tree.write(tree.root() / "a", "\t0x7311 \n")), "0x7311");
    EXPECT_EQ(*sarn::read_sysfs_string(tree.write(tree.root() / "b", std::string("x\0\n", 3))), std::string("x\0", 2));
    auto bad = sarn::read_sysfs_string(tree.write(tree.root() / "c", "\xff\n"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().io_error()->kind(), common::ErrorKind::InvalidData);
    EXPECT_EQ(sarn::read_sysfs_string(tree.root() / "missing").error().io_error()->raw_os_error(), ENOENT);
}
