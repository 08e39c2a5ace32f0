#pragma once
// Waiting for a condition instead of sleeping for a fixed time.

#include <chrono>
#include <thread>

namespace test_helpers {

// Long enough for a loaded machine (the sanitizer build, a parallel suite); a passing test
// returns as soon as its condition holds, so only a failing one waits this long.
inline constexpr std::chrono::seconds kPollTimeout{20};

// Asks `done` every `interval` until it is true or `timeout` has passed; whether it became
// true. It is asked once more at the deadline, so a slow last step still counts.
template <typename Predicate>
bool poll_until(Predicate&& done, std::chrono::steady_clock::duration timeout = kPollTimeout,
                std::chrono::steady_clock::duration interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace test_helpers
