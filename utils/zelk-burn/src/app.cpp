#include "app.hpp"

#include "common/log.hpp"

#include <string>

namespace zelk_burn {

namespace {

// Standard error is the last place to report anything; its own failure goes unreported. The
// log lines queued for the console go first, so that the end of the run reads in order.
void write_line(int fd, const std::string& text) { common::log::last_words(fd, text + "\n"); }

int failed(int err_fd, const sarn::Error& error) {
    write_line(err_fd, "Error: " + error.debug());
    return 1;
}

}  // namespace

sarn::Result<void> start_power_measurement(sarn::HailoDevice& hailo) {
    if (auto r = hailo.stop_power_measurement(); !r) return r;
    if (auto r = hailo.configure_power_measurement(); !r) return r;
    return hailo.start_power_measurement();
}

int run(const Args& args, const Platform& platform, const Terminal& out, int err_fd) {
    auto devices = platform.find_devices();
    if (!devices) return failed(err_fd, devices.error());

    // The run time and the elapsed seconds of the block count from here.
    const Instant start = std::chrono::steady_clock::now();
    const auto options = burn_options(args);

    if (!args.no_hailo && devices->hailo) {
        if (auto r = start_power_measurement(*devices->hailo); !r) return failed(err_fd, r.error());
    }

    std::unique_ptr<Controller> controller;
    if (args.embedded_controller) {
        auto opened = platform.open_controller();
        if (!opened) return failed(err_fd, opened.error());
        controller = std::move(*opened);
    }

    try {
        common::thread_scope([&](common::ThreadScope& scope) {
            run_burn(scope, platform.start_burn, options, start, args.time, *devices, controller.get(), out);
        });
    } catch (const std::exception& e) {
        // FatalStop, or ScopePanic from a burn thread that ended by an exception and was
        // never joined; either way every thread has been joined by now.
        write_line(err_fd, e.what());
        return 101;
    }

    // Also under --no-hailo: a measurement left running by an earlier run ends here too.
    if (devices->hailo) {
        if (auto r = devices->hailo->stop_power_measurement(); !r) return failed(err_fd, r.error());
    }
    return 0;
}

}  // namespace zelk_burn
