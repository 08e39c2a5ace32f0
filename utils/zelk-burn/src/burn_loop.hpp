#pragma once
// The supervision loop: start the burn, check it and redraw the status once a second until
// the run time is over, then stop and join it.

#include "common/thread_scope.hpp"
#include "dornel/stop_token.hpp"
#include "sarn/burn.hpp"
#include "status.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace zelk_burn {

// A started burn; the hardware library's runner in the program.
class Burn {
public:
    virtual ~Burn() = default;
    virtual sarn::Result<std::optional<uint64_t>> check() = 0;
    // Joins the burn threads; only after the token was stopped.
    virtual sarn::Result<void> stop() = 0;
};

using StartBurn = std::function<sarn::Result<std::unique_ptr<Burn>>(const sarn::BurnOptions&, common::ThreadScope&,
                                                                    const std::shared_ptr<dornel::StopToken>&)>;

using Instant = std::chrono::steady_clock::time_point;

// Throws FatalStop for a failed start, check, stop or terminal write, always with the token
// stopped first so that the scope can join the threads already running.
void run_burn(common::ThreadScope& scope, const StartBurn& start_burn, const sarn::BurnOptions& options, Instant start,
              uint64_t time, const sarn::SystemDevices& devices, Controller* controller, const Terminal& out);

}  // namespace zelk_burn
