#pragma once
// The program body after the command line and logging: discovery, Hailo power measurement,
// the optional controller, the supervised burn and the shut-down, with the exit status.

#include "args.hpp"
#include "burn_loop.hpp"

#include <functional>
#include <memory>

namespace zelk_burn {

// The hardware library calls the body makes, bound to the real ones by main.
struct Platform {
    std::function<sarn::Result<sarn::SystemDevices>()> find_devices;
    std::function<sarn::Result<std::unique_ptr<Controller>>()> open_controller;
    StartBurn start_burn;
};

// Hailo power measurement for the run: stop, configure, start, each only after the one
// before succeeded.
sarn::Result<void> start_power_measurement(sarn::HailoDevice& hailo);

// Exit status 0, 1 ("Error: " and the error's debug form on `err_fd`) or 101 (the fatal
// message on `err_fd`).
int run(const Args& args, const Platform& platform, const Terminal& out, int err_fd);

}  // namespace zelk_burn
