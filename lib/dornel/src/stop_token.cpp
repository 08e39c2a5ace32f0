/*
 * Provides a monotonic clock and a shared stop token with an optional deadline. create adds a
 * duration to the clock's current instant with overflow checks. without_deadline marks the missing
 * deadline by storing kNoDeadline as the nanosecond part, with no clock. deadline() reads that
 * marker back as nullopt, and deadline_passed compares the clock with the stored instant and
 * latches the stopped flag once it is past.
 */
#include "dornel/stop_token.hpp"

#include <ctime>
#include <limits>

namespace dornel {

Instant MonotonicClock::now() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Instant{ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec)};
}

const MonotonicClock& MonotonicClock::system() {
    static const MonotonicClock clock;
    return clock;
}

std::expected<std::shared_ptr<StopToken>, std::string> StopToken::create(Duration duration,
                                                                         const MonotonicClock& clock) {
    const std::string overflow = "overflow when adding duration to instant";
    const Instant now = clock.now();
    // The unsigned seconds must fit int64_t before the cast; otherwise the signed add below would
    // see a wrapped negative value.
    if (duration.secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::unexpected(overflow);
    int64_t secs;
    if (__builtin_add_overflow(now.secs, static_cast<int64_t>(duration.secs), &secs)) return std::unexpected(overflow);
    uint64_t nanos = static_cast<uint64_t>(now.nanos) + duration.nanos;
    // Carries one whole second for each kNoDeadline in the nanosecond sum, so the stored nanos end
    // below kNoDeadline and a real deadline is never mistaken for the no-deadline marker; a
    // duration whose nanos exceed the bound carries more than once.
    while (nanos >= kNoDeadline) {
        if (__builtin_add_overflow(secs, int64_t{1}, &secs)) return std::unexpected(overflow);
        nanos -= kNoDeadline;
    }
    return std::make_shared<StopToken>(Instant{secs, static_cast<uint32_t>(nanos)}, &clock);
}

std::shared_ptr<StopToken> StopToken::without_deadline() {
    return std::make_shared<StopToken>(Instant{0, kNoDeadline}, nullptr);
}

std::optional<Instant> StopToken::deadline() const {
    if (deadline_nanos_ == kNoDeadline) return std::nullopt;
    return Instant{deadline_secs_, deadline_nanos_};
}

bool StopToken::deadline_passed() const {
    if (clock_->now() > Instant{deadline_secs_, deadline_nanos_}) {
        // Once past, the stopped flag stays set, so later checks on this token see it stopped
        // without asking the clock.
        stopped_.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

}  // namespace dornel
