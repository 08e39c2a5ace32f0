/*
 * Runs the supervision of a started burn on the caller's thread. It starts the burn in the given
 * thread scope, then checks it and redraws the status block once a second until the run time has
 * passed. After that it steps past the block, stops the shared token and joins the burn. run_burn
 * owns the token and stops it on any exception before rethrowing, so threads already started can
 * end and the scope can join them.
 */
#include "burn_loop.hpp"

#include "common/log.hpp"
#include "logging.hpp"

#include <thread>
#include <vector>

namespace zelk_burn {

namespace {

// Truncated to whole seconds, so 1999 ms gives 1. A negative count is clamped to zero rather than
// cast to a huge unsigned value.
uint64_t elapsed_seconds(Instant start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    return elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

void supervise(common::ThreadScope& scope, const StartBurn& start_burn, const sarn::BurnOptions& options, Instant start,
               uint64_t time, const sarn::SystemDevices& devices, Controller* controller, const Terminal& out,
               const std::shared_ptr<dornel::StopToken>& token) {
    auto burn = start_burn(options, scope, token);
    if (!burn) throw FatalStop("Failed to start burn: " + burn.error().debug());

    // Zero until a block has been printed. Each print returns its own line count, which the next
    // redraw uses.
    uint16_t lines = 0;
    std::vector<uint64_t> gpu_times;
    while (true) {
        const uint64_t elapsed = elapsed_seconds(start);
        // Tested before the first check, so a time of 0 starts and stops the burn without any
        // status.
        if (elapsed >= time) break;
        auto checked = (*burn)->check();
        if (!checked) throw FatalStop("Burn error: " + checked.error().display());
        if (*checked) gpu_times.push_back(**checked);
        auto printed = print_status(devices, elapsed, lines, gpu_times, controller, out);
        if (!printed) {
            ZLOG_ERROR(kTarget, "Got error while printing status: {}", printed.error().debug());
            // A failed status read ends the loop early but still goes through the normal stop
            // below.
            break;
        }
        lines = *printed;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    if (lines != 0 && out.is_terminal()) {
        if (auto r = out.write(move_below_sequence(lines)); !r) cursor_failure(r.error());
    }
    // Stopped before stop(), because stop() joins the burn threads and they end only once the
    // token is stopped.
    token->stop();
    if (auto r = (*burn)->stop(); !r) throw FatalStop("Runner errors: " + r.error().debug());
}

}  // namespace

void run_burn(common::ThreadScope& scope, const StartBurn& start_burn, const sarn::BurnOptions& options, Instant start,
              uint64_t time, const sarn::SystemDevices& devices, Controller* controller, const Terminal& out) {
    const auto token = dornel::StopToken::without_deadline();
    try {
        supervise(scope, start_burn, options, start, time, devices, controller, out, token);
    } catch (...) {
        token->stop();
        throw;
    }
}

}  // namespace zelk_burn
