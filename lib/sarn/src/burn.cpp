// The burn-in runner: starts the stress threads in the owner's scope, checks them, collects them.

#include "sarn/burn.hpp"

#include "common/log.hpp"
#include "sarn/dmesg.hpp"
#include "sarn/system_devices.hpp"

namespace sarn {

namespace {

using BurnThread = std::optional<common::JoinHandle<Result<void>>>;

// What stands for an aborted thread; its own message is not passed on.
constexpr const char* kPanicPlaceholder = "Any { .. }";
constexpr const char* kCamPanic = "Cam thread panic: ";
constexpr const char* kApuPanic = "APU thread panic: ";
constexpr const char* kHailoPanic = "Hailo thread panic: ";

// Takes the handle out of the runner and joins its thread.
Result<void> join(BurnThread& thread, const char* panic_prefix) {
    auto handle = std::move(*thread);
    thread.reset();
    auto result = handle.join();
    if (!result) return fail(Error::other(std::string(panic_prefix) + kPanicPlaceholder));
    return std::move(*result);
}

}  // namespace

BurnRunner::~BurnRunner() { common::reap_exited_children(); }

std::array<BurnRunner::ThreadSlot, 3> BurnRunner::threads_in_order() {
    return {{{&camera_thread_, kCamPanic}, {&apu_thread_, kApuPanic}, {&hailo_thread_, kHailoPanic}}};
}

Result<BurnRunner> start_burn(const BurnOptions& options, common::ThreadScope& scope,
                              const std::shared_ptr<dornel::StopToken>& token, const std::filesystem::path& root) {
    auto devices = find_system_devices(root);
    if (!devices) return fail(std::move(devices.error()));
    BurnRunner runner;
    runner.token_ = token;
    if (options.cpu || options.gpu) {
        ZLOG_DEBUG(kBurnTarget, "Starting CPU and GPU burn thread");
        auto [sender, receiver] = common::channel<uint64_t>();
        runner.apu_thread_ = scope.spawn([options, sender = std::move(sender), token]() mutable {
            return run_apu_burn(options, std::move(sender), std::move(token));
        });
        if (options.gpu) runner.gpu_time_receiver_.emplace(std::move(receiver));
    }
    if (options.hailo) {
        if (!devices->hailo) return fail(Error::other("No Hailo device found"));
        runner.hailo_thread_ = scope.spawn([token]() mutable { return run_hailo_burn(std::move(token)); });
    }
    if (options.camera) {
        ZLOG_DEBUG(kBurnTarget, "Starting Camera burn thread");
        runner.camera_thread_ = scope.spawn([options, boards = std::move(devices->afes), token]() mutable {
            return run_camera_burn(options, std::move(boards), std::move(token));
        });
    }
    if (options.dmesg) {
        auto kmsg = open_dmesg_at_end();
        if (!kmsg) return fail(std::move(kmsg.error()));
        runner.kmsg_ = std::move(*kmsg);
    }
    return runner;
}

Result<std::optional<uint64_t>> check_burn(BurnRunner& runner) {
    // Children killed by threads that have ended since the last check.
    common::reap_exited_children();
    for (auto [thread, panic_prefix] : runner.threads_in_order()) {
        if (!*thread || !(*thread)->is_finished()) continue;
        // One ended thread ends the whole burn, whatever its result.
        runner.token_->stop();
        if (auto r = join(*thread, panic_prefix); !r) return fail(std::move(r.error()));
    }
    if (runner.kmsg_) {
        if (auto r = check_new_dmesg(runner.kmsg_->get()); !r) {
            runner.token_->stop();
            return fail(std::move(r.error()));
        }
    }
    if (!runner.gpu_time_receiver_) return std::nullopt;
    auto time = runner.gpu_time_receiver_->try_recv();
    if (time) return *time;
    if (time.error() == common::TryRecvError::Empty) return std::nullopt;
    // The sending end goes with the CPU-and-GPU thread: while its handle is here, that thread
    // has ended since the pass above and its own result is what counts.
    if (runner.apu_thread_) {
        runner.token_->stop();
        if (auto r = join(runner.apu_thread_, kApuPanic); !r) return fail(std::move(r.error()));
        return std::nullopt;
    }
    return fail(Error::other("Unexpected channel disconnected"));
}

Result<void> stop_burn(BurnRunner& runner) {
    Result<void> result;
    for (auto [thread, panic_prefix] : runner.threads_in_order()) {
        if (!*thread) continue;
        result = join(*thread, panic_prefix);
        // The threads after a failed one are left to the scope.
        if (!result) break;
    }
    common::reap_exited_children();
    return result;
}

}  // namespace sarn
