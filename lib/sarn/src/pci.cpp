/*
 * Finds PCI devices in a sysfs tree and reads their link attributes. find_pci_devices lists
 * root/sys/bus/pci/devices and reads each entry's vendor and device files through
 * read_sysfs_string. For each match it turns the directory name into a PciDev with parse_pci_name.
 * read_link_width and read_link_speed read attribute files under that device's path. parse_decimal
 * is defined here and instantiated for three types used elsewhere.
 */
#include "sarn/pci.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "sarn/sysfs.hpp"

#include <fmt/format.h>

namespace sarn {

namespace fs = std::filesystem;

// Each field is printed in decimal with zero padding: domain 0, bus 1, device 0 and function 0
// give "0000:01:00.00".
std::string PciDev::address() const { return fmt::format("{:04}:{:02}:{:02}.{:02}", domain, bus, device, function); }

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    // One leading '+' is allowed and at least one digit must follow, so "", "+", "-1" and " 5" all
    // give nullopt.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    // value = value * 10 + digit. For uint8_t, "255" fits, but in "256" the step 250 + 6 overflows
    // and returns nullopt.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checked in T itself: a 64-bit value would wrap before any comparison could see it.
        if (__builtin_mul_overflow(value, T{10}, &value) ||
            __builtin_add_overflow(value, static_cast<T>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}
// Only these three instantiations exist for other files to link against.
template std::optional<uint8_t> parse_decimal<uint8_t>(std::string_view);
template std::optional<uint32_t> parse_decimal<uint32_t>(std::string_view);
template std::optional<uint64_t> parse_decimal<uint64_t>(std::string_view);

Result<std::string> read_sysfs_string(const fs::path& path) {
    std::string bytes;
    if (auto r = read_file(path, bytes); !r) return fail(std::move(r.error()));
    if (!common::is_valid_utf8(bytes))
        return fail(
            Error::io(common::IoError::custom(common::ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    // Trims surrounding whitespace, including the trailing newline of a sysfs attribute.
    return std::string(common::trim_unicode_whitespace(bytes));
}

namespace {

// Keeps empty fields, so "a::b" gives ["a", "", "b"] and empty text gives one empty field.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return fields;
}

// Needs exactly domain:bus:device.function. For example, "0000:01:00.0" gives 0, 1, 0 and 0, and a
// bus above 255 fails the uint8_t parse.
std::optional<PciDev> parse_pci_name(const std::string& name, const fs::path& path) {
    const auto fields = split(name, ':');
    if (fields.size() != 3) return std::nullopt;
    const auto slot = split(fields[2], '.');
    if (slot.size() != 2) return std::nullopt;
    auto domain = parse_decimal<uint32_t>(fields[0]);
    auto bus = parse_decimal<uint8_t>(fields[1]);
    auto device = parse_decimal<uint32_t>(slot[0]);
    auto function = parse_decimal<uint32_t>(slot[1]);
    if (!domain || !bus || !device || !function) return std::nullopt;
    return PciDev{path, *domain, *bus, *device, *function};
}

}  // namespace

Result<std::vector<PciDev>> find_pci_devices(const std::string& vendor, const std::string& device,
                                             const fs::path& root) {
    const fs::path dir = root / "sys/bus/pci/devices";
    std::vector<PciDev> found;
    auto listed = for_each_entry(dir, [&](const EntryResult& entry) -> Result<bool> {
        // An entry that cannot be read is logged and skipped; returning true keeps the listing
        // going.
        if (!entry) {
            ZLOG_WARN(kPciTarget, "Failed to open device directory ({}), continuing", entry.error().message());
            return true;
        }
        const fs::path& path = *entry;
        auto vendor_text = read_sysfs_string(path / "vendor");
        // A vendor or device file that cannot be read, however, ends the whole scan with that
        // error.
        if (!vendor_text) return fail(std::move(vendor_text.error()));
        auto device_text = read_sysfs_string(path / "device");
        if (!device_text) return fail(std::move(device_text.error()));
        // Exact comparison with the trimmed file text, so the caller must pass vendor and device
        // in the same written form.
        if (*vendor_text != vendor || *device_text != device) return true;
        const std::string name = common::utf8_lossy(path.filename().native());
        auto pci = parse_pci_name(name, path);
        // A matching device whose name does not parse fails the whole scan with a PCI error and
        // discards earlier matches.
        if (!pci) {
            ZLOG_ERROR(kPciTarget, "Failed to parse PCI string {}", name);
            return fail(Error::pci());
        }
        found.push_back(std::move(*pci));
        return true;
    });
    if (!listed) return fail(std::move(listed.error()));
    return found;
}

Result<uint32_t> read_link_width(const PciDev& pci) {
    auto text = read_sysfs_string(pci.path / "current_link_width");
    if (!text) return fail(std::move(text.error()));
    auto width = parse_decimal<uint32_t>(*text);
    if (!width) {
        ZLOG_ERROR(kPciTarget, "Failed to parse PCI link width: {}", *text);
        return fail(Error::pci());
    }
    return *width;
}

Result<std::string> read_link_speed(const PciDev& pci) { return read_sysfs_string(pci.path / "current_link_speed"); }

}  // namespace sarn
