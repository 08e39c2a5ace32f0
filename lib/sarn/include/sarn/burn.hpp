#pragma once
// The burn-in: stress threads in the owner's thread scope, checked once a second, then stopped.

#include "common/channel.hpp"
#include "common/thread_scope.hpp"
#include "common/unique_fd.hpp"
#include "dornel/stop_token.hpp"
#include "sarn/error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace sarn {

inline constexpr const char* kBurnTarget = "sarn::burn";

struct BurnOptions {
    bool camera;
    bool cpu;
    bool dmesg;
    bool gpu;
    bool hailo;
};

class BurnRunner {
public:
    BurnRunner(BurnRunner&&) noexcept = default;
    BurnRunner& operator=(BurnRunner&&) noexcept = default;

private:
    BurnRunner() = default;
    friend Result<BurnRunner> start_burn(const BurnOptions&, common::ThreadScope&,
                                         const std::shared_ptr<dornel::StopToken>&, const std::filesystem::path&);
    friend Result<std::optional<uint64_t>> check_burn(BurnRunner&);
    friend Result<void> stop_burn(BurnRunner&);

    std::optional<common::Receiver<uint64_t>> gpu_time_receiver_;
    std::shared_ptr<dornel::StopToken> token_;
    std::optional<common::JoinHandle<Result<void>>> camera_thread_;
    std::optional<common::JoinHandle<Result<void>>> apu_thread_;
    std::optional<common::JoinHandle<Result<void>>> hailo_thread_;
    std::optional<common::UniqueFd> kmsg_;
};

// `root` is where discovery looks for sysfs.
Result<BurnRunner> start_burn(const BurnOptions& options, common::ThreadScope& scope,
                              const std::shared_ptr<dornel::StopToken>& token,
                              const std::filesystem::path& root = "/");
// The first failure of a thread, an unexpected kernel record, or the next GPU run time.
Result<std::optional<uint64_t>> check_burn(BurnRunner& runner);
// Joins the threads; call it only after the token was stopped.
Result<void> stop_burn(BurnRunner& runner);

}  // namespace sarn
