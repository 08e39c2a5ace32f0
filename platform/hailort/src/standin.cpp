// Stand-in for the Hailo runtime: simulated devices, set up through environment variables.
//   HAILORT_STANDIN_DEVICES   comma-separated device ids that exist ("0000:02:00.00")
//   HAILORT_STANDIN_TEMPS     "ts0,ts1" chip temperatures (default "40,41")
//   HAILORT_STANDIN_STATUS_<CALL>  status a call returns, e.g. HAILORT_STANDIN_STATUS_CREATE_DEVICE_BY_ID=61;
//                             "N@K" returns N from the K-th call on (1-based)
//   HAILORT_STANDIN_LOG       file that every call appends one line to

#include "hailort_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// One byte longer than the API's id field and zero-initialized, so a 32-character id still ends in
// NUL.
struct _hailo_device {
    char id[HAILO_MAX_DEVICE_ID_LENGTH + 1];
};

namespace {

// Unset and empty variables both read as "".
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Opens the file anew for each line with O_APPEND, so lines from several threads or processes land
// whole; with no log path nothing is written.
void log_call(const std::string& line) {
    const std::string file = env("HAILORT_STANDIN_LOG");
    if (file.empty()) return;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] auto r = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// The configured status of a call, counting this call.
hailo_status configured_status(const char* call, std::atomic<unsigned>& calls) {
    // The count rises on every call, even when no status is configured, so K counts calls of this
    // kind since the process started.
    const unsigned n = ++calls;
    const std::string v = env((std::string("HAILORT_STANDIN_STATUS_") + call).c_str());
    if (v.empty()) return HAILO_SUCCESS;
    const auto at = v.find('@');
    // For "61@3", calls 1 and 2 succeed and calls 3 onward return 61; without '@', substr(0, npos)
    // is the whole value and it applies from call 1.
    const unsigned from = at == std::string::npos ? 1 : static_cast<unsigned>(std::stoul(v.substr(at + 1)));
    return n >= from ? static_cast<hailo_status>(std::stoul(v.substr(0, at))) : HAILO_SUCCESS;
}

bool device_exists(const std::string& id) {
    // Commas on both sides stop "0000:02:00.0" matching inside "0000:02:00.00"; the empty-id check
    // matters because an empty list becomes ",," and would match.
    const std::string list = "," + env("HAILORT_STANDIN_DEVICES") + ",";
    return !id.empty() && list.find("," + id + ",") != std::string::npos;
}

// Handles are never closed; keeping them listed keeps them reachable for leak checkers.
std::vector<_hailo_device*>& open_devices() {
    // Allocated and never deleted, so the list outlives static destruction.
    static auto* devices = new std::vector<_hailo_device*>;
    return *devices;
}

// One counter per call kind, atomic because calls may come from several threads.
std::atomic<unsigned> g_create{0}, g_temp{0}, g_set{0}, g_start{0}, g_stop{0};

}  // namespace

extern "C" {

hailo_status hailo_create_device_by_id(const hailo_device_id_t* device_id, hailo_device* device) {
    // strnlen caps the length at 32 when the caller's id has no NUL.
    std::string id(device_id->id, strnlen(device_id->id, HAILO_MAX_DEVICE_ID_LENGTH));
    size_t zeros = 0;
    // Counts the NUL bytes after the id in the fixed buffer: a 12-character id with the rest
    // zeroed logs zeros=20.
    for (size_t i = id.size(); i < HAILO_MAX_DEVICE_ID_LENGTH; ++i) zeros += device_id->id[i] == 0;
    hailo_status status = configured_status("CREATE_DEVICE_BY_ID", g_create);
    // A configured failure is returned before existence is checked; an unknown id with no
    // configured status gives HAILO_NOT_FOUND.
    if (status == HAILO_SUCCESS && !device_exists(id)) status = HAILO_NOT_FOUND;
    log_call("hailo_create_device_by_id " + id + " zeros=" + std::to_string(zeros) + " -> " + std::to_string(status));
    if (status != HAILO_SUCCESS) return status;
    auto* d = new _hailo_device{};
    std::memcpy(d->id, id.data(), id.size());
    {
        // Serializes pushes from concurrent creates.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        open_devices().push_back(d);
    }
    *device = d;
    return HAILO_SUCCESS;
}

hailo_status hailo_get_chip_temperature(hailo_device device, hailo_chip_temperature_info_t* info) {
    hailo_status status = configured_status("GET_CHIP_TEMPERATURE", g_temp);
    log_call(std::string("hailo_get_chip_temperature ") + device->id + " -> " + std::to_string(status));
    if (status != HAILO_SUCCESS) return status;
    std::string temps = env("HAILORT_STANDIN_TEMPS");
    // When absent or empty the default applies; "38.5" with no comma sets both sensors to 38.5.
    if (temps.empty()) temps = "40,41";
    const auto comma = temps.find(',');
    info->ts0_temperature = std::strtof(temps.substr(0, comma).c_str(), nullptr);
    info->ts1_temperature =
        comma == std::string::npos ? info->ts0_temperature : std::strtof(temps.substr(comma + 1).c_str(), nullptr);
    // Each reading reports a single sample.
    info->sample_count = 1;
    return HAILO_SUCCESS;
}

hailo_status hailo_set_power_measurement(hailo_device device, hailo_measurement_buffer_index_t buffer_index,
                                         hailo_dvm_options_t dvm, hailo_power_measurement_types_t type) {
    hailo_status status = configured_status("SET_POWER_MEASUREMENT", g_set);
    char args[96];
    // Buffer index and type are written in decimal and the DVM option in hex: index 0,
    // HAILO_DVM_OPTIONS_AUTO and HAILO_POWER_MEASUREMENT_TYPES__POWER log " 0 0x7fffffff 2".
    std::snprintf(args, sizeof args, " %u 0x%x %u", static_cast<unsigned>(buffer_index), static_cast<unsigned>(dvm),
                  static_cast<unsigned>(type));
    log_call(std::string("hailo_set_power_measurement ") + device->id + args + " -> " + std::to_string(status));
    // Only the configured status is returned and no measurement state is kept; start and stop
    // below behave the same way.
    return status;
}

hailo_status hailo_start_power_measurement(hailo_device device, hailo_averaging_factor_t averaging,
                                           hailo_sampling_period_t period) {
    hailo_status status = configured_status("START_POWER_MEASUREMENT", g_start);
    log_call(std::string("hailo_start_power_measurement ") + device->id + " " +
             std::to_string(static_cast<unsigned>(averaging)) + " " + std::to_string(static_cast<unsigned>(period)) +
             " -> " + std::to_string(status));
    return status;
}

hailo_status hailo_stop_power_measurement(hailo_device device) {
    hailo_status status = configured_status("STOP_POWER_MEASUREMENT", g_stop);
    log_call(std::string("hailo_stop_power_measurement ") + device->id + " -> " + std::to_string(status));
    return status;
}

}  // extern "C"
