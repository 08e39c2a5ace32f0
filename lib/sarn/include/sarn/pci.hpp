#pragma once
// PCI functions found through sysfs, and their negotiated link state.

#include "sarn/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sarn {

inline constexpr const char* kPciTarget = "sarn::pci";

struct PciDev {
    std::filesystem::path path;  // the sysfs entry as the scan met it, link not resolved
    uint32_t domain;
    uint8_t bus;
    uint32_t device;
    uint32_t function;

    // Decimal, zero-padded: 0000:01:00.00
    std::string address() const;
    bool operator==(const PciDev&) const = default;
};

// One sysfs attribute as text without surrounding white space.
Result<std::string> read_sysfs_string(const std::filesystem::path& path);

// The functions under <root>/sys/bus/pci/devices whose vendor and device files hold these texts.
Result<std::vector<PciDev>> find_pci_devices(const std::string& vendor, const std::string& device,
                                             const std::filesystem::path& root = "/");

Result<uint32_t> read_link_width(const PciDev& pci);
Result<std::string> read_link_speed(const PciDev& pci);

// An optional '+' then decimal digits only, within the type's range.
template <typename T>
std::optional<T> parse_decimal(std::string_view text);

}  // namespace sarn
