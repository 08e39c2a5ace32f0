#pragma once
// Sensor boards, their sub-devices found below the PCI function, and temperatures.

#include "sarn/error.hpp"
#include "sarn/pci.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sarn {

inline constexpr const char* kBaseTarget = "sarn::base";

// The maker's PCI vendor id, written like the sysfs "vendor" files.
inline constexpr const char* kMakerVendorId = "0x1e7c";

enum class Afe { VX7311 = 0, VX7310 = 1 };
std::string_view afe_name(Afe afe);

struct Eeprom;

struct Xadc {
    std::filesystem::path path;
    std::filesystem::path iio_dir;
    // Die temperature in degrees Celsius.
    Result<float> read_temp() const;
};

struct Iic {
    std::filesystem::path path;
    std::filesystem::path i2c_dir;
    std::optional<std::filesystem::path> lm73_dir;

    // The bus name, such as i2c-3.
    std::string i2c_name() const;
    // The hwmon directory of the LM73 at address 0x49 on the bus directory.
    static std::optional<std::filesystem::path> probe(const std::filesystem::path& bus_dir);
    Result<Eeprom> read_eeprom() const;
};

struct Video {
    std::filesystem::path path;
    std::vector<std::string> video_devs;
    std::vector<std::string> video_subdevs;
    const std::string& video_dev() const { return video_devs.front(); }
};

struct VX731x {
    PciDev pci;
    std::optional<Xadc> xadc;
    std::optional<Iic> iic;
    std::optional<Video> video;
    Afe device_type;

    Result<void> find_subdevs();
    // "LM73" and "XADC" where present and readable.
    std::map<std::string, float> get_temps() const;
};

std::optional<std::filesystem::path> find_hwmon_dir(const std::filesystem::path& device_dir);
Result<float> read_hwmon_temp(const std::filesystem::path& hwmon_dir);

// All VX7310 boards, then all VX7311 boards, their sub-devices walked.
Result<std::vector<VX731x>> find_afes(const std::filesystem::path& root = "/");

struct FtdiDevice {
    std::string serial;
    std::string port;  // busnum-devnum
    bool operator==(const FtdiDevice&) const = default;
};

// FT2232H devices on a root-hub port.
Result<std::vector<FtdiDevice>> find_ftdi_devices(const std::filesystem::path& root = "/");

}  // namespace sarn
