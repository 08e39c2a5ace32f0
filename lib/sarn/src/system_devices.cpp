/*
 * Collects the devices the system needs, all looked up under root. The AFEs come first, then the
 * CPU and GPU hwmon directories, an optional HailoDevice, and the FTDI devices. A failing lookup
 * returns its error at once. A missing CPU or GPU hwmon directory is checked only after the
 * HailoDevice step, so a failure to open that device is reported first.
 */
#include "sarn/system_devices.hpp"

#include "common/log.hpp"

namespace sarn {

namespace fs = std::filesystem;

namespace {

// The hwmon directory of the one function with these ids; `missing` when there is not exactly one.
Result<std::optional<fs::path>> temperature_device(const char* vendor, const char* device, const char* missing,
                                                   const fs::path& root) {
    auto found = find_pci_devices(vendor, device, root);
    if (!found) return fail(std::move(found.error()));
    // Zero matches and two or more matches give the same missing message.
    if (found->size() != 1) return fail(Error::other(missing));
    // A function without a hwmon directory gives an empty optional here, not an error.
    return find_hwmon_dir(found->front().path);
}

}  // namespace

Result<SystemDevices> find_system_devices(const fs::path& root) {
    constexpr const char* kNoCpu = "Did not find CPU temperature device";
    constexpr const char* kNoGpu = "Did not find GPU temperature device";
    auto afes = find_afes(root);
    if (!afes) return fail(std::move(afes.error()));
    auto cpu = temperature_device("0x1022", "0x15eb", kNoCpu, root);
    if (!cpu) return fail(std::move(cpu.error()));
    auto gpu = temperature_device("0x1002", "0x15dd", kNoGpu, root);
    if (!gpu) return fail(std::move(gpu.error()));

    auto hailo_functions = find_pci_devices("0x1e60", "0x2864", root);
    if (!hailo_functions) return fail(std::move(hailo_functions.error()));
    std::optional<HailoDevice> hailo;
    // Only exactly one function is opened. With none, or with several, there is no HailoDevice and
    // the same debug line is logged.
    if (hailo_functions->size() == 1) {
        auto opened = HailoDevice::open(std::move(hailo_functions->front()));
        if (!opened) return fail(std::move(opened.error()));
        hailo = std::move(*opened);
    } else {
        ZLOG_DEBUG(kBaseTarget, "Found no Hailo PCI device");
    }
    // A PCI function that exists but has no hwmon directory fails with the same message as a
    // missing one.
    if (!*cpu) return fail(Error::other(kNoCpu));
    if (!*gpu) return fail(Error::other(kNoGpu));

    auto ftdi = find_ftdi_devices(root);
    if (!ftdi) return fail(std::move(ftdi.error()));
    return SystemDevices{std::move(*afes), std::move(**cpu), std::move(**gpu), std::move(hailo), std::move(*ftdi)};
}

}  // namespace sarn
