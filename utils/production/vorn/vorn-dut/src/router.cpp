/*
 * Turns a raw request target into a route call and a Reply. handle_request takes the path from the
 * target, logs an excerpt of it, and answers "/info" without taking mutex_. Every other path goes
 * through route_locked under mutex_, so routes read and replace state_ and log_count_ one request
 * at a time. Once state_.error is set, route_locked still serves "/get_logs" but answers every
 * later path, unknown ones included, with text_error. get_logs writes the success envelope by hand
 * around the log array, so its lines never have to become one JSON value.
 */
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "log_array.hpp"
#include "sarn/dmesg.hpp"
#include "sarn/pci.hpp"
#include "service.hpp"

#include <expected>
#include <utility>

namespace vorn {

Reply Service::handle_request(const Request& request) {
    const std::string path = request_path(request.target);
    ZLOG_DEBUG(kTarget, "Got request for {} from {}", log_excerpt(path), request.remote);
    // Matched before the lock and reading only env_, "/info" does not wait for a route that holds
    // mutex_.
    if (path == "/info") return info();
    std::lock_guard lock(mutex_);
    return route_locked(path, request_query(request.target));
}

Reply Service::route_locked(const std::string& path, const std::string& query) {
    if (path == "/get_logs") return get_logs();
    // Only "/get_logs" is checked above this line. Any other path, even one with no route, gets
    // the stored error text and never reaches the 404 below.
    if (state_.error) return text_error(*state_.error);
    if (path == "/ready") return ready();
    if (path == "/start_burn") return start_burn(query);
    if (path == "/stop_burn") return stop_burn();
    if (path == "/start_stream") return start_stream();
    if (path == "/stop_stream") return stop_stream();
    if (path == "/camera_info") return camera_info();
    if (path == "/get_burn_values") return get_burn_values();
    if (path == "/check_pci_links") return check_pci_links();
    ZLOG_WARN(kTarget, "Unknown URL {}", log_excerpt(path));
    return not_found();
}

Reply Service::info() {
    auto mac = sarn::read_sysfs_string(env_.root / "sys/class/net/eth0/address");
    if (!mac) {
        ZLOG_ERROR(kTarget, "Failed to read device MAC address");
        return text_error("Failed to read device MAC");
    }
    return success_response({{"mac", *mac}, {"vorn_version", kVersion}});
}

namespace {

nlohmann::json dmesg_entry_to_json(const sarn::Dmesg& d) {
    return {{"message", d.message},
            {"priority", d.prioity},
            {"sequence", d.sequence},
            {"time", static_cast<double>(d.time) / 1'000'000.0}};
}

}  // namespace

Reply Service::get_logs() {
    auto log = read_log_array(env_.log_path, log_count_);
    if (!log) return error_response(log.error());
    auto kmsg = sarn::open_dmesg();
    if (!kmsg) return error_response("Failed to open Dmesg");
    auto records = sarn::read_dmesg(kmsg->get());
    // The handle is reset before the records are checked, so it is released on the failure path as
    // well.
    kmsg->reset();
    if (!records) return error_response("Failed to read Dmesg");
    nlohmann::json dmesg = nlohmann::json::array();
    for (const auto& r : *records) dmesg.push_back(dmesg_entry_to_json(r));
    // The envelope success_response would build, written around the converted lines.
    std::string front = R"({"data":{"dmesg":)";
    common::append_json_text(front, dmesg);
    front += R"(,"log":)";
    // The log array is consumed here. Its lines are placed between `front` and the closing text,
    // which gives {"data":{"dmesg":[...],"log":...},"status":"success"}.
    return std::move(*log).reply(std::move(front), R"(},"status":"success"})");
}

// The data is true only once state_.devices holds a value.
Reply Service::ready() { return success_response(state_.devices.has_value()); }

Reply Service::start_burn(const std::string& query) {
    const auto time = time_parameter(query);
    if (!time) {
        ZLOG_ERROR(kTarget, "Got no time parameter for burn");
        return error_response("Got no time parameter");
    }
    const auto seconds = parse_u64(*time);
    if (!seconds) {
        ZLOG_ERROR(kTarget, "Failed to parse time: {}", seconds.error());
        return error_response("Failed to parse time parameter");
    }
    // A burn that is still running is left alone, and the new time is ignored. The caller still
    // gets a success.
    if (state_.burn && !state_.burn->finished()) {
        ZLOG_WARN(kTarget, "Burn already running");
        return success_response(nullptr);
    }
    // A deadline that cannot be represented is refused before anything changes.
    auto token = dornel::StopToken::create({*seconds, 0});
    if (!token) {
        ZLOG_ERROR(kTarget, "Failed to parse time: {}", token.error());
        return error_response("Failed to parse time parameter");
    }
    // Only a stored device set that has a hailo value turns this on. Before devices are known it
    // is false.
    const bool hailo = state_.devices && state_.devices->hailo.has_value();
    if (state_.burn) ZLOG_DEBUG(kTarget, "Replacing older burner since it is finished");
    auto burn = spawn_burn(std::move(*token), hailo, env_.root);
    if (!burn) {
        ZLOG_ERROR(kTarget, "Failed to start burn thread: {}", burn.error());
        return error_response("Failed to start burn thread");
    }
    state_.burn.reset();  // dropped unjoined: its outcome and GPU times are discarded
    state_.burn.emplace(std::move(*burn));
    return success_response(nullptr);
}

Reply Service::stop_burn() {
    // The stored burn's token is stopped even when that burn has already finished, and the reply
    // is a success either way.
    if (state_.burn) state_.burn->token->stop();
    return success_response(nullptr);
}

Reply Service::start_stream() {
    // Cameras are visited in key order and the loop stops at the first failure. Cameras before it
    // stay started, and the error names the failing key.
    for (auto& [key, camera] : state_.cameras)
        if (!camera.start()) return error_response("Failed to start cam: " + key);
    return success_response(nullptr);
}

Reply Service::stop_stream() {
    for (auto& [key, camera] : state_.cameras)
        if (!camera.stop()) return error_response("Failed to stop cam: " + key);
    return success_response(nullptr);
}

}  // namespace vorn
