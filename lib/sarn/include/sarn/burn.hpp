#pragma once
// The burn-in: stress threads in the owner's thread scope, checked once a second, then stopped.

#include "common/channel.hpp"
#include "common/process.hpp"
#include "common/thread_scope.hpp"
#include "common/unique_fd.hpp"
#include "dornel/stop_token.hpp"
#include "sarn/base.hpp"
#include "sarn/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sarn {

inline constexpr const char* kBurnTarget = "sarn::burn";

struct BurnOptions {
    bool camera = false;
    bool cpu = false;
    bool dmesg = false;
    bool gpu = false;
    bool hailo = false;
};

class BurnRunner {
public:
    BurnRunner(BurnRunner&&) noexcept = default;
    BurnRunner& operator=(BurnRunner&&) noexcept = default;
    // Threads not joined go on until the token stops; the scope still waits for them.
    ~BurnRunner();

private:
    BurnRunner() = default;
    friend Result<BurnRunner> start_burn(const BurnOptions&, common::ThreadScope&,
                                         const std::shared_ptr<dornel::StopToken>&, const std::filesystem::path&);
    friend Result<std::optional<uint64_t>> check_burn(BurnRunner&);
    friend Result<void> stop_burn(BurnRunner&);

    struct ThreadSlot {
        std::optional<common::JoinHandle<Result<void>>>* handle;
        const char* panic_prefix;
    };
    // Camera, then CPU-and-GPU, then Hailo: the order they are checked and collected in.
    std::array<ThreadSlot, 3> threads_in_order();

    std::optional<common::Receiver<uint64_t>> gpu_time_receiver_;
    std::shared_ptr<dornel::StopToken> token_;
    std::optional<common::JoinHandle<Result<void>>> camera_thread_;
    std::optional<common::JoinHandle<Result<void>>> apu_thread_;
    std::optional<common::JoinHandle<Result<void>>> hailo_thread_;
    std::optional<common::UniqueFd> kmsg_;
};

// `root` is where discovery looks for sysfs.
Result<BurnRunner> start_burn(const BurnOptions& options, common::ThreadScope& scope,
                              const std::shared_ptr<dornel::StopToken>& token, const std::filesystem::path& root = "/");
// The first failure of a thread, an unexpected kernel record, or the next GPU run time.
Result<std::optional<uint64_t>> check_burn(BurnRunner& runner);
// Joins the threads; call it only after the token was stopped.
Result<void> stop_burn(BurnRunner& runner);

// A sensor whose test-pattern frames the camera thread verifies.
struct BurnSensor {
    std::string_view name;           // its "sensor_type" text
    std::array<uint8_t, 16> digest;  // MD5 of one whole test-pattern frame
    int32_t pattern_generator;
};
std::span<const BurnSensor> burn_sensors();

// The stress thread bodies. Each runs until the token is stopped, then succeeds; it fails as
// soon as its load does. Every child process it started is killed when it ends.
// Eight burnK7 (cpu) and back-to-back MatrixMultiplication runs whose whole seconds it sends (gpu).
Result<void> run_apu_burn(const BurnOptions& options, common::Sender<uint64_t> gpu_times,
                          std::shared_ptr<dornel::StopToken> token);
// Every board's camera at 300 frames per second, the frames of a known sensor verified.
Result<void> run_camera_burn(const BurnOptions& options, std::vector<VX731x> boards,
                             std::shared_ptr<dornel::StopToken> token);
// hailortcli running a network without end, its output kept for the report when it ends.
Result<void> run_hailo_burn(std::shared_ptr<dornel::StopToken> token);
void kill_burnk7_processes(std::vector<common::Child>& processes);

}  // namespace sarn
