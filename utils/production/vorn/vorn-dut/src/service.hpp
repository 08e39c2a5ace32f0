#pragma once
// The service's state, its one lock, and the request handler over them.

#include "common/channel.hpp"
#include "common/thread_scope.hpp"
#include "dornel/camera.hpp"
#include "dornel/stop_token.hpp"
#include "sarn/ec.hpp"
#include "sarn/system_devices.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn {

inline constexpr const char* kTarget = "vorn_dut";
inline constexpr const char* kVersion = "0.1.0";

// Where the service finds the machine; production uses the defaults.
struct Environment {
    std::filesystem::path root = "/";
    std::string log_path = "/tmp/vorn-server.log";
    std::string ec_path = "/dev/ttyS1";
};

struct Request {
    std::string target;  // the raw request target: path and query, still escaped
    std::string remote;  // "address:port"
};

struct Reply {
    int status;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
};

// A supervisor thread's outcome: success or its failure text.
using BurnOutcome = std::expected<void, std::string>;

struct BurnHandle {
    common::Receiver<uint64_t> receiver;
    common::JoinHandle<BurnOutcome> thread;
    std::shared_ptr<dornel::StopToken> token;
    bool finished() const { return thread.is_finished(); }
};

struct AppState {
    std::optional<BurnHandle> burn;
    std::optional<sarn::Ec> ec;
    std::optional<sarn::SystemDevices> devices;
    std::map<std::string, dornel::Camera> cameras;
    std::optional<std::string> error;
};

class Service {
public:
    explicit Service(Environment env = {}) : env_(std::move(env)) {}

    Reply handle_request(const Request& request);
    // The body of the initialisation thread.
    void init_devices();

    const Environment& env() const { return env_; }
    // For tests that hold the lock from outside.
    std::mutex& state_mutex() { return mutex_; }

private:
    Reply route_locked(const std::string& path, const std::string& query);
    Reply info();
    Reply get_logs();
    Reply ready();
    Reply start_burn(const std::string& query);
    Reply stop_burn();
    Reply start_stream();
    Reply stop_stream();
    Reply camera_info();
    Reply get_burn_values();
    Reply check_pci_links();

    Environment env_;
    std::mutex mutex_;
    AppState state_;
};

// Reply forms.
Reply json_reply(std::string body);  // status 200 with JSON text made elsewhere
Reply success_response(const nlohmann::json& data);
Reply error_response(const std::string& message);
Reply text_error(const std::string& message);
Reply not_found();

// Request decoding, from the raw target.
std::string request_path(const std::string& target);
std::string request_query(const std::string& target);
// The value of the first "time" pair of the query, if there is one.
std::optional<std::string> time_parameter(const std::string& query);
// Digits with an optional '+'; the error text says what is wrong.
std::expected<uint64_t, std::string> parse_u64(const std::string& text);

// Starts the supervisor of a burn that runs `seconds`; fails only when the deadline cannot be
// represented or the thread cannot be created.
std::expected<BurnHandle, std::string> spawn_burn(std::shared_ptr<dornel::StopToken> token, bool hailo,
                                                  const std::filesystem::path& root);

}  // namespace vorn
