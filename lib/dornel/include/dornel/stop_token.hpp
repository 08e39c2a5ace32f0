#pragma once
// The one cancellation signal: stopped explicitly, or by itself once the monotonic clock is
// strictly past its deadline. Shared by reference count, never reset.

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace dornel {

struct Instant {
    int64_t secs;
    uint32_t nanos;
    auto operator<=>(const Instant&) const = default;
};

struct Duration {
    uint64_t secs;
    uint32_t nanos = 0;
};

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual Instant now() const;
    // The CLOCK_MONOTONIC reader every production token uses.
    static const MonotonicClock& system();
};

class StopToken {
public:
    // Deadline = now + duration; fails with "overflow when adding duration to instant".
    static std::expected<std::shared_ptr<StopToken>, std::string> create(
        Duration duration, const MonotonicClock& clock = MonotonicClock::system());
    static std::shared_ptr<StopToken> without_deadline();

    void stop() { stopped_.store(true, std::memory_order_relaxed); }
    bool is_stopped() const {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (deadline_nanos_ == kNoDeadline) return false;
        return deadline_passed();
    }
    std::optional<Instant> deadline() const;

    StopToken(Instant deadline, const MonotonicClock* clock)
        : deadline_secs_(deadline.secs), deadline_nanos_(deadline.nanos), clock_(clock) {}

private:
    static constexpr uint32_t kNoDeadline = 1'000'000'000;
    bool deadline_passed() const;

    int64_t deadline_secs_;
    uint32_t deadline_nanos_;
    const MonotonicClock* clock_;
    mutable std::atomic<bool> stopped_{false};
};

}  // namespace dornel
