/*
 * Wraps a Hailo device found by its PCI address. Each call passes the handle to the C library, and
 * check turns any status other than HAILO_SUCCESS into a Hailo error. measuring_ changes only when
 * a start or stop call succeeds. configure_power_measurement sets up buffer 0 for power readings
 * before a start.
 */
#include "sarn/hailo/hailo.hpp"

#include <cstring>

namespace sarn {

namespace {
Result<void> check(hailo_status status) {
    if (status != HAILO_SUCCESS) return fail(Error::hailo(status));
    return {};
}
}  // namespace

Result<HailoDevice> HailoDevice::open(PciDev pci) {
    const std::string id = pci.address();
    hailo_device_id_t record{};
    // Scanned addresses are 13 bytes; a longer one would be cut, and name another device.
    if (id.size() > sizeof record.id) return fail(Error::other("Hailo device id does not fit"));
    // The record is zero-initialised, so the bytes after a shorter id stay zero.
    std::memcpy(record.id, id.data(), id.size());
    hailo_device handle = nullptr;
    if (auto r = check(hailo_create_device_by_id(&record, &handle)); !r) return fail(std::move(r.error()));
    return HailoDevice(std::move(pci), handle);
}

Result<ChipTemperature> HailoDevice::get_chip_temperature() const {
    hailo_chip_temperature_info_t info{};
    if (auto r = check(hailo_get_chip_temperature(handle_, &info)); !r) return fail(std::move(r.error()));
    return ChipTemperature{info.ts0_temperature, info.ts1_temperature, info.sample_count};
}

Result<void> HailoDevice::stop_power_measurement() {
    auto r = check(hailo_stop_power_measurement(handle_));
    // A failed stop leaves measuring_ unchanged, so it still reflects the last successful call.
    if (r) measuring_ = false;
    return r;
}

Result<void> HailoDevice::configure_power_measurement() {
    return check(hailo_set_power_measurement(handle_, HAILO_MEASUREMENT_BUFFER_INDEX_0, HAILO_DVM_OPTIONS_AUTO,
                                             HAILO_POWER_MEASUREMENT_TYPES__POWER));
}

Result<void> HailoDevice::start_power_measurement() {
    auto r = check(hailo_start_power_measurement(handle_, HAILO_AVERAGE_FACTOR_256, HAILO_SAMPLING_PERIOD_140US));
    if (r) measuring_ = true;
    return r;
}

}  // namespace sarn
