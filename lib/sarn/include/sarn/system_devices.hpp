#pragma once
// Everything the production tests and the burn-in need, found in one pass.

#include "sarn/base.hpp"
#include "sarn/hailo/hailo.hpp"

namespace sarn {

struct SystemDevices {
    std::vector<VX731x> afes;
    std::filesystem::path cpu_temp;
    std::filesystem::path gpu_temp;
    std::optional<HailoDevice> hailo;
    std::vector<FtdiDevice> ftdi;
};

Result<SystemDevices> find_system_devices(const std::filesystem::path& root = "/");

}  // namespace sarn
