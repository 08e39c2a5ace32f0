/*
 * Finds the VX731x boards through PCI sysfs and fills in each board's sub-devices by walking its
 * PCI directory and matching every child's of_node compatible text. An xiic child gives an I2C bus
 * plus an optional LM73 hwmon, an XADC child its iio directory, and a packer child its video
 * nodes. Temperatures come from those paths as kernel float attributes. FTDI serial adapters are
 * found separately under the USB root hubs. Missing parts are mostly logged and left empty, while
 * unreadable attributes and failed listings in some places end the whole search.
 */
#include "sarn/base.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "sarn/sysfs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

namespace sarn {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return common::debug_quote(path.native()); }
std::string failed_entry(const common::IoError& error) { return "Err(" + error.debug() + ")"; }

// A decimal floating-point text, as the kernel writes its attributes.
std::optional<float> parse_float(std::string_view text) {
    // from_chars rejects a leading '+', so one is dropped here, but not before another sign:
    // "+42.5" parses, while "++1", "+-1" and a lone "+" still fail.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    float value;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "36.6\n" or "1.5x" fails, and so does an empty text.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A read failure passes through unchanged; text that is not a number becomes an Io error of kind
// Other carrying `failure`.
Result<float> read_float(const fs::path& path, const char* failure) {
    auto text = read_sysfs_string(path);
    if (!text) return fail(std::move(text.error()));
    auto value = parse_float(*text);
    if (!value) return fail(Error::io_other(failure));
    return *value;
}

// No readable directory, or no "i2c-" child, gives no Iic at all; a bus without an LM73 still
// gives an Iic, with an empty lm73_dir.
std::optional<Iic> probe_xiic(const fs::path& node) {
    auto bus = first_entry_with_prefix(node, "i2c-");
    if (!bus) {
        ZLOG_ERROR(kBaseTarget, "Failed to open xiic device directory: {}", node.native());
        return std::nullopt;
    }
    if (!*bus) {
        ZLOG_WARN(kBaseTarget, "Could not find 'i2c-*NUM*' folder for xiic");
        return std::nullopt;
    }
    return Iic{node, **bus, Iic::probe(**bus)};
}

// Unlike the other probes, an unreadable entry here fails the probe, and that failure ends the
// board's subdevice search. The first "iio:device" entry wins; none found is only a warning.
Result<std::optional<Xadc>> probe_xadc(const fs::path& node) {
    std::optional<Xadc> xadc;
    auto listed = for_each_entry(node, [&](const EntryResult& entry) -> Result<bool> {
        if (!entry) return fail(Error::io(entry.error()));
        if (!entry->has_filename() || !entry->filename().native().starts_with("iio:device")) return true;
        xadc = Xadc{node, *entry};
        return false;
    });
    if (!listed) return fail(std::move(listed.error()));
    if (!xadc) ZLOG_WARN(kBaseTarget, "Could not find XADC iio device");
    return xadc;
}

std::optional<Video> probe_packer(const fs::path& node) {
    const fs::path dir = node / "video4linux";
    if (!path_exists(dir)) {
        ZLOG_WARN(kBaseTarget, "Directory not found: {}", quoted(dir));
        return std::nullopt;
    }
    // The node path is the packer itself; video nodes and sub-device nodes are filled in by the
    // walk below.
    Video video{node, {}, {}};
    auto listed = for_each_entry(dir, [&](const EntryResult& entry) -> Result<bool> {
        if (!entry) {
            ZLOG_WARN(kBaseTarget, "Error getting video entry: {}", failed_entry(entry.error()));
            return true;
        }
        const std::string name = common::utf8_lossy(entry->filename().native());
        // Names starting with "video" are checked first; "v4l-subdev" names cannot match that
        // prefix, so the order does not mix them.
        if (name.starts_with("video"))
            video.video_devs.push_back(name);
        else if (name.starts_with("v4l-subdev"))
            video.video_subdevs.push_back(name);
        else
            ZLOG_DEBUG(kBaseTarget, "Found video device in 'video4linux' folder: {}", common::debug_quote(name));
        return true;
    });
    if (!listed) {
        ZLOG_WARN(kBaseTarget, "Error reading directory: {}", quoted(dir));
        return std::nullopt;
    }
    // Sub-devices alone are not enough: without at least one video node, no Video is returned.
    if (video.video_devs.empty()) {
        ZLOG_ERROR(kBaseTarget, "Found no video device");
        return std::nullopt;
    }
    return video;
}

constexpr std::string_view kXiic = "xlnx,xps-iic-2.00.a";
constexpr std::string_view kXadc = "xlnx,axi-xadc-1.00.a";
constexpr std::string_view kPacker = "zelk,axi_matrix_packer-1.00.a";

// Removes only leading and trailing NUL bytes, so "abc\0" becomes "abc"; an empty or all-NUL text
// becomes empty.
std::string strip_nuls(std::string text) {
    const auto first = text.find_first_not_of('\0');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('\0') - first + 1);
}

}  // namespace

// Every value other than VX7311 reads as "VX7310".
std::string_view afe_name(Afe afe) { return afe == Afe::VX7311 ? "VX7311" : "VX7310"; }

// The three attributes are read in this order, and the first failure is returned. For example, raw
// 2500, offset -2200 and scale 123 give (2500 - 2200) * 123 / 1000 = 36.9.
Result<float> Xadc::read_temp() const {
    auto offset = read_float(iio_dir / "in_temp0_offset", "Failed to parse offset");
    if (!offset) return offset;
    auto raw = read_float(iio_dir / "in_temp0_raw", "Failed to parse value");
    if (!raw) return raw;
    auto scale = read_float(iio_dir / "in_temp0_scale", "Failed to parse scale");
    if (!scale) return scale;
    return (*raw + *offset) * *scale / 1000.0f;
}

std::string Iic::i2c_name() const { return common::utf8_lossy(i2c_dir.filename().native()); }

// The LM73 client is the first entry whose name ends in "-0049". A failed listing or no such entry
// gives nothing; otherwise the client's hwmon directory is returned, which may itself be empty.
std::optional<fs::path> Iic::probe(const fs::path& bus_dir) {
    std::optional<fs::path> client;
    auto listed = for_each_entry(bus_dir, [&](const EntryResult& entry) -> Result<bool> {
        if (!entry || !entry->filename().native().ends_with("-0049")) return true;
        client = *entry;
        return false;
    });
    if (!listed) return std::nullopt;
    if (!client) {
        ZLOG_DEBUG(kBaseTarget, "Did not find LM73 directory for xiic");
        return std::nullopt;
    }
    return find_hwmon_dir(*client);
}

// An absent or unopenable "hwmon" directory and one with no "hwmon*" entry all give nothing, each
// with its own warning.
std::optional<fs::path> find_hwmon_dir(const fs::path& device_dir) {
    const fs::path hwmon = device_dir / "hwmon";
    if (!path_exists(hwmon)) {
        ZLOG_WARN(kBaseTarget, "'hwmon' directory not found for device at {}", device_dir.native());
        return std::nullopt;
    }
    auto found = first_entry_with_prefix(hwmon, "hwmon");
    if (!found) {
        ZLOG_WARN(kBaseTarget, "Error opening 'hwmon' directory for for device at {}", device_dir.native());
        return std::nullopt;
    }
    if (!*found) ZLOG_WARN(kBaseTarget, "Error opening hwmon device at ReadDir({})", quoted(hwmon));
    return *found;
}

// temp1_input is read as a float and divided by 1000, so 42500 becomes 42.5.
Result<float> read_hwmon_temp(const fs::path& hwmon_dir) {
    const fs::path input = hwmon_dir / "temp1_input";
    ZLOG_DEBUG(kBaseTarget, "Attempting to read: {}", quoted(input));
    auto value = read_float(input, "Failed to parse temperature");
    if (!value) return value;
    return *value / 1000.0f;
}

// Unreadable entries are skipped, but a failed lstat or an unreadable compatible file aborts the
// whole walk. lstat does not follow links, so a child that is a symbolic link is not a directory
// here and is skipped. When two children share a compatible text, the later one overwrites the
// earlier.
Result<void> VX731x::find_subdevs() {
    ZLOG_DEBUG(kBaseTarget, "Searching for subdevices");
    return for_each_entry(pci.path, [&](const EntryResult& entry) -> Result<bool> {
        if (!entry) {
            ZLOG_WARN(kBaseTarget, "Failed to open {}, continuing", failed_entry(entry.error()));
            return true;
        }
        const fs::path& node = *entry;
        struct stat st;
        if (::lstat(node.c_str(), &st) != 0) return fail(Error::io_errno(errno));
        if (!S_ISDIR(st.st_mode)) return true;
        const fs::path compatible_file = node / "of_node" / "compatible";
        if (!path_exists(compatible_file)) return true;
        auto text = read_sysfs_string(compatible_file);
        if (!text) return fail(std::move(text.error()));
        const std::string compatible = strip_nuls(std::move(*text));
        if (compatible == kXiic) {
            iic = probe_xiic(node);
        } else if (compatible == kXadc) {
            auto found = probe_xadc(node);
            if (!found) return fail(std::move(found.error()));
            xadc = std::move(*found);
        } else if (compatible == kPacker) {
            video = probe_packer(node);
        } else {
            ZLOG_DEBUG(kBaseTarget, "Found unsupported node: {}", compatible);
        }
        return true;
    });
}

// A key is present only when its reading succeeded; a failed reading is logged and leaves its key
// out.
std::map<std::string, float> VX731x::get_temps() const {
    std::map<std::string, float> temps;
    auto take = [&](const char* key, Result<float> reading) {
        if (reading)
            temps[key] = *reading;
        else
            ZLOG_WARN(kBaseTarget, "{}", reading.error().debug());
    };
    if (xadc) take("XADC", xadc->read_temp());
    if (iic && iic->lm73_dir) take("LM73", read_hwmon_temp(*iic->lm73_dir));
    return temps;
}

// All VX7310 boards are listed before all VX7311 boards. Any PCI scan or subdevice failure fails
// the whole search, and boards found so far are dropped.
Result<std::vector<VX731x>> find_afes(const fs::path& root) {
    std::vector<VX731x> boards;
    for (auto [device, model] : {std::pair{"0x7310", Afe::VX7310}, std::pair{"0x7311", Afe::VX7311}}) {
        auto found = find_pci_devices(kMakerVendorId, device, root);
        if (!found) return fail(std::move(found.error()));
        for (auto& pci : *found) {
            ZLOG_DEBUG(kBaseTarget, "Found device at {}", quoted(pci.path));
            // The iic, xadc and video fields start empty; find_subdevs fills whichever it finds.
            VX731x board{std::move(pci), std::nullopt, std::nullopt, std::nullopt, model};
            if (auto r = board.find_subdevs(); !r) return fail(std::move(r.error()));
            boards.push_back(std::move(board));
        }
    }
    return boards;
}

// Only direct children of the "usb*" root hubs are examined, so a device behind a further hub is
// not reached. A matching vendor 0403 and product 6010 device is recorded with its serial and a
// "busnum-devnum" text, e.g. "1-4".
Result<std::vector<FtdiDevice>> find_ftdi_devices(const fs::path& root) {
    std::vector<FtdiDevice> devices;
    auto read_port = [&](const fs::path& dev) -> Result<bool> {
        auto vendor = read_sysfs_string(dev / "idVendor");
        if (!vendor) return fail(std::move(vendor.error()));
        auto product = read_sysfs_string(dev / "idProduct");
        if (!product) return fail(std::move(product.error()));
        // The serial, busnum and devnum files are read only after the IDs match; an unreadable
        // idVendor or idProduct still fails the whole search.
        if (*vendor != "0403" || *product != "6010") return true;
        auto serial = read_sysfs_string(dev / "serial");
        if (!serial) return fail(std::move(serial.error()));
        auto busnum = read_sysfs_string(dev / "busnum");
        if (!busnum) return fail(std::move(busnum.error()));
        auto devnum = read_sysfs_string(dev / "devnum");
        if (!devnum) return fail(std::move(devnum.error()));
        devices.push_back(FtdiDevice{std::move(*serial), *busnum + "-" + *devnum});
        return true;
    };
    auto scan_hub = [&](const fs::path& hub) {
        return for_each_entry(hub, [&](const EntryResult& entry) -> Result<bool> {
            if (!entry) {
                ZLOG_WARN(kBaseTarget, "Failed to open - {} - continuing", entry.error().message());
                return true;
            }
            const std::string name = entry->filename().native();
            // Device entries start with a digit; names like "usb1" or empty names are skipped.
            if (name.empty() || name[0] < '0' || name[0] > '9') return true;
            // Interface directories carry bInterfaceClass; only whole devices are read.
            if (path_exists(*entry / "bInterfaceClass")) return true;
            return read_port(*entry);
        });
    };
    auto listed = for_each_entry(root / "sys/bus/usb/devices", [&](const EntryResult& entry) -> Result<bool> {
        if (!entry) {
            ZLOG_WARN(kBaseTarget, "Failed to open device directory ({}), continuing", entry.error().message());
            return true;
        }
        if (!entry->filename().native().starts_with("usb")) return true;
        if (auto r = scan_hub(*entry); !r) return fail(std::move(r.error()));
        return true;
    });
    if (!listed) return fail(std::move(listed.error()));
    return devices;
}

}  // namespace sarn
