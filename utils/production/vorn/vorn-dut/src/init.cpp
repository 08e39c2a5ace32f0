/*
 * Brings up the boards and their cameras once the boards are ready. First it runs the boards'
 * initialisation check every second until it exits successfully. Then, under the service mutex, it
 * reopens the Embedded Controller, finds the system devices and opens one camera per board, keyed
 * by the board's PCI address. The first board without a video device or camera records an error
 * message in the state and stops the loop.
 */
#include "common/log.hpp"
#include "common/process.hpp"
#include "service.hpp"

#include <thread>

namespace vorn {

namespace {

// Runs the boards' initialisation check until it succeeds, one second before every run.
void wait_for_boards() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The check's output is discarded. A failure to spawn or to wait is logged only at debug
        // level and retried, so the loop ends only on a successful exit.
        auto child = common::Child::spawn("zelk-production-init-afe", {"--check"}, common::Stdio::Null,
                                          common::Stdio::Null, common::Stdio::Null);
        if (!child) {
            ZLOG_DEBUG(kTarget, "Error checking if AFEs are initialized: {}", child.error().display());
            continue;
        }
        auto status = child->wait();
        if (!status) {
            ZLOG_DEBUG(kTarget, "Error checking if AFEs are initialized: {}", status.error().display());
            continue;
        }
        // A non-zero exit means the boards are not ready yet, and the loop runs again.
        if (status->success()) return;
    }
}

}  // namespace

void Service::init_devices() {
    wait_for_boards();
    ZLOG_DEBUG(kTarget, "AFE devices should be ready");
    // The lock is taken only after the wait, so the blocking check never holds it.
    std::lock_guard lock(mutex_);
    // Resetting first means a failed open leaves no earlier controller behind. That failure is
    // only logged, and the devices are still opened.
    state_.ec.reset();
    if (auto ec = sarn::open_ec(env_.ec_path))
        state_.ec.emplace(std::move(*ec));
    else
        ZLOG_ERROR(kTarget, "Failed to open Embedded Controller");

    auto devices = sarn::find_system_devices(env_.root);
    if (!devices) {
        ZLOG_ERROR(kTarget, "Error opening VX8801: {}", devices.error().debug());
        state_.error = "Error opening VX8801 devices";
        return;
    }
    for (const auto& board : devices->afes) {
        const std::string pci = board.pci.address();
        if (!board.video || board.video->video_devs.empty()) {
            ZLOG_ERROR(kTarget, "No video device for {}", pci);
            state_.error = "Missing video device";
            return;
        }
        const std::string path = "/dev/" + board.video->video_dev();
        auto camera = dornel::Camera::open(path);
        if (!camera) {
            ZLOG_ERROR(kTarget, "Failed to open Camera at: {}", path);
            state_.error = "Failed to open video device";
            return;
        }
        // emplace does not replace an existing key, so an older camera for the same board is
        // erased first.
        state_.cameras.erase(pci);
        state_.cameras.emplace(pci, std::move(*camera));
    }
    // The devices are stored only after every board got its camera. An early return keeps the
    // previous devices and any cameras opened so far.
    state_.devices.reset();
    state_.devices.emplace(std::move(*devices));
}

}  // namespace vorn
