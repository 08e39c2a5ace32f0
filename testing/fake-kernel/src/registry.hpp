#pragma once

#include "device.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace fake_kernel {

struct Fault {
    std::string path;
    std::string op;
    unsigned nth;  // 0: every call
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
    std::map<std::string, std::shared_ptr<Device>> devices;
    std::map<int, std::shared_ptr<Device>> open_files;
    std::map<void*, Mapping> mappings;
    std::vector<Fault> faults;
    json log = json::array();
    std::string last_error;

    std::shared_ptr<Device> by_fd(int fd) {
        auto it = open_files.find(fd);
        return it == open_files.end() ? nullptr : it->second;
    }
    // The errno to fail this call with, or 0.
    int fault_for(const std::string& path, const std::string& op);
    void record(const std::string& path, const std::string& op, json fields, long result, int err);
};

Registry& registry();

// Wakes every poll waiting on the device's descriptors.
void notify(const Device& device);

std::shared_ptr<Device> make_device(const json& description);

}  // namespace fake_kernel
