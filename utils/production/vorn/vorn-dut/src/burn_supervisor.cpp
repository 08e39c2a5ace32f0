/*
 * Runs a burn on a detached thread and hands its results back through a channel. spawn_burn
 * creates the channel, moves the sender into the new thread and returns the receiver, the join
 * handle and the shared stop token together as a BurnHandle. On the thread, supervise_burn starts
 * the runners inside a thread scope, then calls check_burn about once a second until the token is
 * stopped, forwarding each value it yields to the channel. After that it stops the runners. Every
 * failure along the way is logged and comes back from the thread as its text.
 */
#include "burn_supervisor.hpp"

#include "common/log.hpp"
#include "request.hpp"
#include "sarn/burn.hpp"

#include <thread>

namespace vorn {

namespace {

BurnOutcome supervise_burn(const sarn::BurnOptions& options, const std::shared_ptr<dornel::StopToken>& token,
                           common::Sender<uint64_t>& sender, const std::filesystem::path& root) {
    return common::thread_scope([&](common::ThreadScope& scope) -> BurnOutcome {
        auto runner = sarn::start_burn(options, scope, token, root);
        if (!runner) {
            ZLOG_ERROR(kTarget, "Failed to start burn: {}", runner.error().debug());
            // The token is stopped on this path too, so anything holding the shared token sees the
            // burn as over even though it never started.
            token->stop();
            return std::unexpected(std::string("Failed to start burn"));
        }
        while (!token->is_stopped()) {
            auto checked = sarn::check_burn(*runner);
            if (!checked) {
                const std::string text = checked.error().display();
                ZLOG_ERROR(kTarget, "Error from burner: {}", text);
                return std::unexpected(text);
            }
            // An empty result means the runners have nothing new this round; a value is a GPU time
            // passed on to whoever holds the receiver.
            if (*checked) {
                if (auto sent = sender.send(**checked); !sent) {
                    ZLOG_ERROR(kTarget,
                               "Failed to send GPU time, should not happen, stopping burn - SendError {{ .. }}");
                    return std::unexpected("Failed to send GPU time: " + sent.error());
                }
            }
            // This sleep sets the polling pace, so a stop request can take up to about a second to
            // be noticed.
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        token->stop();
        if (auto stopped = sarn::stop_burn(*runner); !stopped) {
            const std::string text = stopped.error().display();
            ZLOG_ERROR(kTarget, "Runner errors: {}", text);
            return std::unexpected(text);
        }
        return {};
    });
}

BurnOutcome burn_thread_main(common::Sender<uint64_t> sender, std::shared_ptr<dornel::StopToken> token, bool hailo,
                             const std::filesystem::path& root) {
    // Every runner is enabled; only the Hailo one depends on the caller.
    const sarn::BurnOptions options{.camera = true, .cpu = true, .dmesg = true, .gpu = true, .hailo = hailo};
    auto outcome = supervise_burn(options, token, sender, root);
    if (!outcome) ZLOG_ERROR(kTarget, "Runner errors: {}", outcome.error());
    return outcome;
}

}  // namespace

std::expected<BurnHandle, std::string> spawn_burn(std::shared_ptr<dornel::StopToken> token, bool hailo,
                                                  const std::filesystem::path& root) {
    // The channel exists before the thread does: if thread creation throws, both ends are dropped
    // and only the exception's text is returned.
    auto [sender, receiver] = common::channel<uint64_t>();
    try {
        // Mutable so the captured sender can be moved on into burn_thread_main; the token is
        // copied, so the thread and the returned handle share one.
        auto thread = common::spawn_detached([sender = std::move(sender), token, hailo, root]() mutable {
            return burn_thread_main(std::move(sender), token, hailo, root);
        });
        return BurnHandle{std::move(receiver), std::move(thread), std::move(token)};
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vorn
