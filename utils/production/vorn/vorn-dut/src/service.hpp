#pragma once
// The service's state, its one lock, and the request handler over them.

#include "burn_supervisor.hpp"
#include "dornel/camera.hpp"
#include "log_array.hpp"
#include "request.hpp"
#include "sarn/ec.hpp"
#include "sarn/system_devices.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vorn {

inline constexpr const char* kVersion = "0.1.0";

// Where the service finds the machine; production uses the defaults.
struct Environment {
    std::filesystem::path root = "/";
    std::string log_path = "/tmp/vorn-server.log";
    std::string ec_path = "/dev/ttyS1";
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
    LogCount log_count_;  // under mutex_
};

}  // namespace vorn
