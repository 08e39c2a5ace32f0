#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "sarn/dmesg.hpp"
#include "sarn/pci.hpp"
#include "service.hpp"

#include <expected>
#include <filesystem>
#include <fstream>

namespace vorn {

Reply Service::handle_request(const Request& request) {
    const std::string path = request_path(request.target);
    ZLOG_DEBUG(kTarget, "Got request for {} from {}", log_excerpt(path), request.remote);
    if (path == "/info") return info();
    std::lock_guard lock(mutex_);
    return route_locked(path, request_query(request.target));
}

Reply Service::route_locked(const std::string& path, const std::string& query) {
    if (path == "/get_logs") return get_logs();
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

// The log's lines converted one by one, as the JSON array they form, into `out`, so that the
// log is never held twice. The text after the last line end (a line still being written) is
// left out, but the whole file must be UTF-8. The error is the reply's message.
std::expected<void, std::string> append_log_lines(std::string& out, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("Failed to open log file"));
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    // The lines come back about as long as they are in the file; the margin holds the rest of
    // the reply, so that it is written in place.
    if (!size_error) out.reserve(out.size() + size + 64 * 1024);
    const size_t start = out.size();
    out += '[';
    bool unparsable = false;
    for (std::string line; std::getline(in, line);) {
        if (!common::is_valid_utf8(line)) return std::unexpected(std::string("Failed to open log file"));
        if (in.eof() || unparsable) continue;
        // Only the service writes this file; a line that is not JSON was put there from outside.
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_discarded()) {
            unparsable = true;
            out.resize(start);
            continue;
        }
        if (out.size() > start + 1) out += ',';
        common::append_json_text(out, value);
    }
    if (in.bad()) return std::unexpected(std::string("Failed to open log file"));
    if (unparsable) return std::unexpected(std::string("Failed to parse log file"));
    out += ']';
    return {};
}

}  // namespace

Reply Service::get_logs() {
    std::string body;
    if (auto log = append_log_lines(body, env_.log_path); !log) return error_response(log.error());
    auto kmsg = sarn::open_dmesg();
    if (!kmsg) return error_response("Failed to open Dmesg");
    auto records = sarn::read_dmesg(kmsg->get());
    kmsg->reset();
    if (!records) return error_response("Failed to read Dmesg");
    nlohmann::json dmesg = nlohmann::json::array();
    for (const auto& r : *records) dmesg.push_back(dmesg_entry_to_json(r));
    // The envelope success_response would build, written around the converted lines.
    std::string front = R"({"data":{"dmesg":)";
    common::append_json_text(front, dmesg);
    front += R"(,"log":)";
    body.insert(0, front);
    body += R"(},"status":"success"})";
    return json_reply(std::move(body));
}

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
    if (state_.burn) state_.burn->token->stop();
    return success_response(nullptr);
}

Reply Service::start_stream() {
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
