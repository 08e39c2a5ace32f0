#pragma once
// Helpers shared by the vorn-dut tests.

#include <chrono>
#include <thread>

namespace vorn_tests {

// Checks `done` every `interval` until it holds or `limit` has passed; whether it held. For
// waiting on what another thread or process does, with a bound far above the usual time.
template <class Predicate>
bool poll_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace vorn_tests
