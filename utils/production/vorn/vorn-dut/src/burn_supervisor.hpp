#pragma once
// The thread that runs a burn for the service: it starts the stress runners, checks them once
// a second, passes the GPU run times on, and stops them at the deadline or on request.

#include "common/channel.hpp"
#include "common/thread_scope.hpp"
#include "dornel/stop_token.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace vorn {

// A supervisor thread's outcome: success or its failure text.
using BurnOutcome = std::expected<void, std::string>;

struct BurnHandle {
    common::Receiver<uint64_t> receiver;
    common::JoinHandle<BurnOutcome> thread;
    std::shared_ptr<dornel::StopToken> token;
    bool finished() const { return thread.is_finished(); }
};

// Starts the supervisor of a burn that runs until `token` stops; fails only when the thread
// cannot be created.
std::expected<BurnHandle, std::string> spawn_burn(std::shared_ptr<dornel::StopToken> token, bool hailo,
                                                  const std::filesystem::path& root);

}  // namespace vorn
