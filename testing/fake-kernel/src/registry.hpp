#pragma once

#include "device.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace fake_kernel {

// Calls first .. first + count - 1 of op on path, counted from the injection (1-based), fail
// with err; count 0 fails every call from first on.
struct Fault {
    std::string path;
    std::string op;
    unsigned first;
    unsigned count;
    int err;
    unsigned seen = 0;
};

struct Mapping {
    std::shared_ptr<Device> device;
    size_t length;
};

// All the fake kernel's state, behind one mutex.
struct Registry {
    std::recursive_mutex mutex;
    // Signalled with every notify, for a call that waits for its device.
    std::condition_variable_any changed;
    std::map<std::string, std::shared_ptr<Device>> devices;
    // Descriptors are real eventfds; dup'd ones share the open file behind them.
    std::map<int, std::shared_ptr<OpenFile>> descriptors;
    uint64_t next_file_id = 1;
    std::map<void*, Mapping> mappings;
    std::vector<Fault> faults;
    json log = json::array();
    bool log_calls = true;
    std::string last_error;

    // The device at an absolute path, or null.
    std::shared_ptr<Device> device_at(const char* path) {
        if (!path || path[0] != '/') return nullptr;
        auto it = devices.find(path);
        return it == devices.end() ? nullptr : it->second;
    }
    std::shared_ptr<OpenFile> file_of(int fd) {
        auto it = descriptors.find(fd);
        return it == descriptors.end() ? nullptr : it->second;
    }
    // Forgets a descriptor; the open file behind it ends with its last descriptor.
    void drop_descriptor(int fd);
    // The errno to fail this call with, or 0. Every matching fault counts the call.
    int fault_for(const std::string& path, const std::string& op);
    // Mappings of the device not yet unmapped.
    size_t mappings_of(const Device& device) const {
        size_t n = 0;
        for (const auto& [addr, m] : mappings) n += m.device.get() == &device;
        return n;
    }
    void record(const std::string& path, const std::string& op, json fields, long result, int err);
};

Registry& registry();

// A path without its trailing slashes ("/dev/zelk/" is "/dev/zelk"; "/" stays).
inline std::string directory_form(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Wakes every poll waiting on the device's descriptors.
void notify(const Device& device);

// The nodes of a description (one, or two for a transform stage), their major numbers set,
// their minors set when described.
std::vector<std::shared_ptr<Device>> make_devices(const json& description);

}  // namespace fake_kernel
