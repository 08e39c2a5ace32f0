// vorn-dut: the device-under-test service on port 8080.

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log_filter.hpp"
#include "common/log_outputs.hpp"
#include "http_server.hpp"
#include "service.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace {

// Other threads may still log: the message is the console's last line all the same.
[[noreturn]] void die(const std::string& message) {
    common::log::last_words(STDERR_FILENO, message + "\n");
    std::exit(101);
}

void set_up_logging(std::shared_ptr<common::log::ConsoleSink> console, const vorn::Environment& env) {
    auto file = common::log::open_log_file(env.log_path);
    if (!file) die("Failed to open log file: " + file.error().debug());
    common::log::install_outputs(std::move(console), std::make_shared<common::log::JsonLinesSink>(std::move(*file)));
}

}  // namespace

int main() {
    // Every client connection is a descriptor; the default soft limit of 1024 is soon reached.
    vorn::raise_descriptor_limit();
    static vorn::Service service;
    auto console =
        common::log::console_output(STDERR_FILENO, common::log::filter_from_env(common::log::LevelFilter::Warn));
    // The port first: the log file is emptied at start, and an instance that cannot serve (a
    // second start beside a running one) must leave that one's log alone.
    auto server = vorn::HttpServer::bind("0.0.0.0", 8080);
    if (!server) die("Failed to start server: " + server.error().display());
    set_up_logging(std::move(console), service.env());
    try {
        std::thread([] { service.init_devices(); }).detach();
    } catch (const std::system_error& e) {
        die(std::string("failed to spawn thread: ") + e.what());
    }
    server->serve([](const vorn::Request& request) { return service.handle_request(request); });
    die("The server socket closed unexpectedly");
}
