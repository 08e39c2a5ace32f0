/*
 * Exercises device discovery, namely find_afes, find_system_devices, HailoDevice::open and
 * find_ftdi_devices, over SysfsTree fixtures. A HailoRuntime fake lists Hailo devices and records
 * each runtime call. Each test builds its own tree and checks the order of the results, the debug
 * form of each failure and selected debug log lines.
 */
#include "sarn/system_devices.hpp"

#include "common/log.hpp"
#include "hailo_runtime.hpp"
#include "sysfs_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using common::log::Capture;
using common::log::Level;
using fixtures::HailoRuntime;
using fixtures::SysfsTree;
using sarn::Error;
namespace fs = std::filesystem;

namespace {

// A PCI function with vendor 0x1e60 and device 0x2864, which discovery treats as a Hailo device.
fs::path add_hailo(SysfsTree& tree, const std::string& name) {
    return tree.add_pci_function(name, {"0x1e60", "0x2864", {}, {}});
}

}  // namespace

TEST(FindAfes, Vx7310BoardsComeFirst) {
    SysfsTree tree;
    tree.add_board("0000:01:00.0", "0x7311");
    tree.add_board("0000:02:00.0", "0x7310");
    // A plain function with vendor 0x10ee and device 0x7311 is not a board, so only the two
    // add_board entries come back.
    tree.add_pci_function("0000:03:00.0", {"0x10ee", "0x7311", {}, {}});
    Capture log;
    auto afes = sarn::find_afes(tree.root());
    ASSERT_TRUE(afes);
    ASSERT_EQ(afes->size(), 2u);
    EXPECT_EQ((*afes)[0].device_type, sarn::Afe::VX7310);
    // The 0x7310 board comes first even though its address is higher; addresses are shown with a
    // two-digit function.
    EXPECT_EQ((*afes)[0].pci.address(), "0000:02:00.00");
    EXPECT_EQ((*afes)[1].device_type, sarn::Afe::VX7311);
    EXPECT_EQ(sarn::afe_name((*afes)[1].device_type), "VX7311");
    const auto debug = log.messages(Level::Debug, "sarn::base");
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         "Found device at \"" + (tree.root() / "sys/bus/pci/devices/0000:02:00.0").native() + "\""),
              1);
}

TEST(FindAfes, AFailedWalkDropsEveryBoard) {
    SysfsTree tree;
    tree.add_board("0000:01:00.0", "0x7311");
    const auto bad = tree.add_board("0000:02:00.0", "0x7310");
    const auto xadc = tree.add_xadc(bad, "xadc", "0", "0", "1");
    // One unreadable file under one board's xadc fails the whole call with an Io error, and the
    // readable board is not returned either.
    tree.make_unreadable(xadc / "of_node/compatible");
    auto afes = sarn::find_afes(tree.root());
    ASSERT_FALSE(afes);
    EXPECT_EQ(afes.error().kind(), Error::Kind::Io);
}

TEST(SystemDevices, DiscoveryTable) {
    struct Case {
        const char* name;
        std::function<void(SysfsTree&)> build;
        const char* hailo_devices;
        const char* open_status;
        std::optional<std::string> failure;  // debug form
        bool hailo;
    } cases[] = {
        {"no boards, cpu and gpu", [](SysfsTree&) {}, "", nullptr, std::nullopt, false},
        {"two cpu functions",
         [](SysfsTree& t) { t.add_hwmon(t.add_pci_function("0000:00:18.4", {"0x1022", "0x15eb", {}, {}}), "1"); }, "",
         nullptr, "Other(\"Did not find CPU temperature device\")", false},
        {"gpu without hwmon", [](SysfsTree& t) { t.remove(t.root() / "sys/bus/pci/devices/0000:04:00.0/hwmon"); }, "",
         nullptr, "Other(\"Did not find GPU temperature device\")", false},
        {"cpu without hwmon beats gpu",
         [](SysfsTree& t) {
             t.remove(t.root() / "sys/bus/pci/devices/0000:00:18.3/hwmon");
             t.remove(t.root() / "sys/bus/pci/devices/0000:04:00.0/hwmon");
         },
         "", nullptr, "Other(\"Did not find CPU temperature device\")", false},
        {"one hailo", [](SysfsTree& t) { add_hailo(t, "0000:02:00.0"); }, "0000:02:00.00", nullptr, std::nullopt, true},
        {"two hailo functions",
         [](SysfsTree& t) {
             add_hailo(t, "0000:02:00.0");
             add_hailo(t, "0000:03:00.0");
         },
         "0000:02:00.00,0000:03:00.00", nullptr, std::nullopt, false},
        {"hailo open fails",
         [](SysfsTree& t) {
             t.add_board("0000:01:00.0", "0x7311");
             add_hailo(t, "0000:02:00.0");
         },
         "0000:02:00.00", "61", "Hailo(NotFound)", false},
        {"ftdi without serial",
         [](SysfsTree& t) { t.add_usb_device(t.add_usb_root("usb1"), "1-2", {.serial = std::nullopt}); }, "", nullptr,
         "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })", false},
    };
    for (const auto& c : cases) {
        SysfsTree tree;
        tree.add_cpu_and_gpu();
        c.build(tree);
        HailoRuntime hailort(c.hailo_devices);
        // Makes the runtime's device open return the given status, which surfaces as
        // Hailo(NotFound).
        if (c.open_status) hailort.set_status("CREATE_DEVICE_BY_ID", c.open_status);
        Capture log;
        auto devices = sarn::find_system_devices(tree.root());
        if (c.failure) {
            ASSERT_FALSE(devices) << c.name;
            EXPECT_EQ(devices.error().debug(), *c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(devices) << c.name << ": " << devices.error().debug();
        EXPECT_EQ(devices->cpu_temp, tree.root() / "sys/bus/pci/devices/0000:00:18.3/hwmon/hwmon1") << c.name;
        EXPECT_EQ(devices->gpu_temp, tree.root() / "sys/bus/pci/devices/0000:04:00.0/hwmon/hwmon2") << c.name;
        EXPECT_EQ(devices->hailo.has_value(), c.hailo) << c.name;
        const auto debug = log.messages(Level::Debug, "sarn::base");
        // "Found no Hailo PCI device" is logged exactly once when no Hailo is kept, including when
        // two functions were present.
        EXPECT_EQ(std::count(debug.begin(), debug.end(), "Found no Hailo PCI device"), c.hailo ? 0 : 1) << c.name;
    }
}

TEST(SystemDevices, HailoIsOpenedByItsAddressTextAndEveryDiscoveryOpensItAgain) {
    SysfsTree tree;
    tree.add_cpu_and_gpu();
    add_hailo(tree, "0000:02:00.0");
    HailoRuntime hailort("0000:02:00.00");
    auto first = sarn::find_system_devices(tree.root());
    auto second = sarn::find_system_devices(tree.root());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->hailo->pci().address(), "0000:02:00.00");
    EXPECT_FALSE(first->hailo->measuring());
    // Each discovery opens the device again by its address text, so two calls are recorded.
    EXPECT_EQ(hailort.calls(), (std::vector<std::string>{"hailo_create_device_by_id 0000:02:00.00 zeros=19 -> 0",
                                                         "hailo_create_device_by_id 0000:02:00.00 zeros=19 -> 0"}));
    auto t = first->hailo->get_chip_temperature();
    ASSERT_TRUE(t);
    EXPECT_FLOAT_EQ(t->ts0, 40.0f);
    EXPECT_FLOAT_EQ(t->ts1, 41.0f);
}

TEST(HailoDevice, IdThatDoesNotFitIsRefused) {
    HailoRuntime hailort("");
    // The two ids differ only in their last field: the first is passed to the runtime, which knows
    // no device, while the second is refused before any call, leaving one call recorded.
    sarn::PciDev fits{"/x", 4294967295u, 255, 4294967295u, 99};  // 10+1+3+1+10+1+2 = 28 bytes... padded wider
    sarn::PciDev too_long{"/x", 4294967295u, 255, 4294967295u, 4294967295u};
    EXPECT_EQ(sarn::HailoDevice::open(fits).error().debug(), "Hailo(NotFound)") << "reaches the runtime";
    EXPECT_EQ(sarn::HailoDevice::open(too_long).error().debug(), "Other(\"Hailo device id does not fit\")");
    EXPECT_EQ(hailort.calls().size(), 1u);
}

TEST(FtdiScan, RootHubPortsOnly) {
    SysfsTree tree;
    const auto usb1 = tree.add_usb_root("usb1");
    const auto usb2 = tree.add_usb_root("usb2");
    // Only 1-5, which sits directly on a root hub and has a serial, is returned. The root hub
    // interface entry, 1-6 with its own vendor and product, the hub and the device behind it are
    // all left out.
    tree.add_usb_device(usb1, "1-5", {.serial = "FT1", .busnum = "1", .devnum = "5"});
    tree.add_usb_interface(usb1, "1-0:1.0");
    tree.add_usb_device(usb1, "1-6", {.vendor = "0403", .product = "6001", .serial = "OTHER"});
    const auto hub = tree.add_usb_device(usb2, "2-1", {.vendor = "05e3", .product = "0610", .serial = std::nullopt});
    tree.add_usb_device(hub, "2-1.3", {.serial = "BEHIND_HUB", .busnum = "2", .devnum = "9"});
    auto found = sarn::find_ftdi_devices(tree.root());
    ASSERT_TRUE(found) << found.error().debug();
    EXPECT_EQ(*found, (std::vector<sarn::FtdiDevice>{{"FT1", "1-5"}}));

    SysfsTree empty;
    EXPECT_TRUE(sarn::find_ftdi_devices(empty.root())->empty());
    // An empty tree gives an empty list, but a tree without sys/bus/usb gives ENOENT.
    empty.remove(empty.root() / "sys/bus/usb");
    EXPECT_EQ(sarn::find_ftdi_devices(empty.root()).error().io_error()->raw_os_error(), ENOENT);
}
