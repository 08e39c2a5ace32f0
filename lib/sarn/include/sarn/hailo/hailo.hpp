#pragma once
// The Hailo accelerator, opened through the Hailo runtime. Its handle is never closed.

#include "sarn/error.hpp"
#include "sarn/pci.hpp"

#include <hailort_api.h>

namespace sarn {

struct ChipTemperature {
    float ts0;
    float ts1;
    uint16_t sample_count;
};

class HailoDevice {
public:
    static Result<HailoDevice> open(PciDev pci);

    Result<ChipTemperature> get_chip_temperature() const;
    Result<void> stop_power_measurement();
    Result<void> configure_power_measurement();
    Result<void> start_power_measurement();

    const PciDev& pci() const { return pci_; }
    bool measuring() const { return measuring_; }

private:
    HailoDevice(PciDev pci, hailo_device handle) : pci_(std::move(pci)), handle_(handle) {}
    PciDev pci_;
    hailo_device handle_;
    bool measuring_ = false;
};

}  // namespace sarn
