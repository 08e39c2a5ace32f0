/*
 * Holds the fake kernel's one state object and the C entry points a test drives it with. A JSON
 * description, given to fk_load_json or read at load time from the file named by
 * FAKE_KERNEL_CONFIG, is turned into devices by make_devices and stored in the registry by path,
 * and each node without a minor gets a free one. Tests then inject faults, read and clear the call
 * log, read or change a device's state and push frames; the entry points that touch devices,
 * faults or the log take the registry's recursive mutex first. A device change goes through
 * notify, which wakes waiters and writes to the eventfd behind each descriptor open on the device.
 */
#include "registry.hpp"

#include "real.hpp"

#include "common/text.hpp"
#include "fake_kernel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fake_kernel {

Registry& registry() {
    // Never destroyed: descriptors may still be closed by other exit handlers.
    static Registry* instance = new Registry;
    return *instance;
}

// Fallback name for a request no device knows, so the call log still names it; for example, 0x5600
// becomes "ioctl_0x5600".
std::string hex_request(unsigned long request) {
    std::ostringstream out;
    out << "ioctl_0x" << std::hex << request;
    return out.str();
}

std::vector<uint8_t> hex_to_bytes(const std::string& hex) { return common::from_hex(hex); }
std::string bytes_to_hex(const std::vector<uint8_t>& bytes) { return common::to_hex(bytes); }

std::string Device::ioctl_name(unsigned long request) const { return hex_request(request); }

int Registry::fault_for(const std::string& path, const std::string& op) {
    int err = 0;
    for (auto& f : faults) {
        if (f.path != path || f.op != op) continue;
        // Every matching fault counts the call, even when an earlier fault already gave the errno.
        // For first 3, count 2: calls 3 and 4 fire, and call 5 does not.
        const unsigned call = ++f.seen;
        // Since call >= first is checked first, call - first cannot wrap below zero.
        const bool fires = call >= f.first && (f.count == 0 || call - f.first < f.count);
        // The first injected of the faults that fire on this call gives the errno.
        if (fires && !err) err = f.err;
    }
    // A fault is dropped once its last failing call has been counted. With first 3 and count 2 it
    // goes when seen reaches 4. A fault with count 0 is never dropped.
    std::erase_if(faults, [](const Fault& f) { return f.count != 0 && f.seen >= f.first + f.count - 1; });
    return err;
}

void Registry::drop_descriptor(int fd) {
    auto it = descriptors.find(fd);
    if (it == descriptors.end()) return;
    // Copied before the erase, so the open file outlives its map entry while the other descriptors
    // are searched.
    const auto file = it->second;
    descriptors.erase(it);
    for (const auto& [other, f] : descriptors)
        if (f == file) return;
    // Only reached when no dup'd descriptor still shares this open file, so the device hears of
    // each open file's close just once.
    file->device->closed(*file);
}

void Registry::record(const std::string& path, const std::string& op, json fields, long result, int err) {
    // With logging off, the call is neither recorded nor counted; the fields are simply dropped.
    if (!log_calls) return;
    json entry = {{"path", path}, {"op", op}, {"result", result}};
    if (err) entry["errno"] = err;
    // Fields come last, so a device's field with the same name as path, op, result or errno
    // replaces it.
    for (auto& [k, v] : fields.items()) entry[k] = v;
    log.push_back(std::move(entry));
}

void notify(const Device& device) {
    auto& reg = registry();
    reg.changed.notify_all();
    // Does not lock; both callers in this file already hold the registry mutex.
    for (auto& [fd, file] : reg.descriptors) {
        if (file->device.get() != &device) continue;
        uint64_t one = 1;
        // The eventfd is only a wake-up; a full counter is as good as a write.
        [[maybe_unused]] auto r = real_write(fd, &one, sizeof one);
    }
}

namespace {
// The smallest minor that no other node of the major has.
unsigned free_minor(const Registry& reg, const Device& dev) {
    // Ends because there are only finitely many devices. For example, with minors 0 and 1 taken on
    // major 81, the search returns 2. The device's own current minor is not counted as taken.
    for (unsigned minor = 0;; ++minor) {
        bool taken = false;
        for (const auto& [path, other] : reg.devices)
            taken |= other.get() != &dev && other->node_number.major == dev.node_number.major &&
                     other->node_number.minor == minor;
        if (!taken) return minor;
    }
}

// The device at path and every other node made from its description.
void forget_group_at(Registry& reg, const std::string& path) {
    const auto old = reg.device_at(path.c_str());
    if (!old) return;
    for (const auto& p : old->group)
        if (auto it = reg.devices.find(p); it != reg.devices.end() && it->second->group == old->group)
            reg.devices.erase(it);
    reg.devices.erase(path);
}

int load_description(const std::string& text) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    try {
        json doc = json::parse(text);
        // Checked first, so that a description it spoils changes nothing.
        const auto call_log = doc.find("call_log");
        if (call_log != doc.end() && !call_log->is_boolean()) throw std::runtime_error("call_log: not true or false");
        for (const auto& d : doc.at("devices")) {
            const auto made = make_devices(d);
            // Clears every old node at any path the new description makes, together with its whole
            // old group, before the new nodes go in.
            for (const auto& dev : made) forget_group_at(reg, dev->path());
            for (const auto& dev : made) reg.devices[dev->path()] = dev;
            for (const auto& dev : made)
                if (!dev->node_number.minor) dev->node_number.minor = free_minor(reg, *dev);
        }
        if (call_log != doc.end()) reg.log_calls = call_log->get<bool>();
        return 0;
    } catch (const std::exception& e) {
        // Any parse, shape or kind error ends up here; fk_last_error then reports it.
        reg.last_error = e.what();
        return -1;
    }
}

// The caller owns the copy and releases it with fk_free.
char* dup_text(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// A preloaded fake reads its description before the program's main runs.
__attribute__((constructor)) void load_from_environment() {
    const char* file = std::getenv("FAKE_KERNEL_CONFIG");
    if (!file || !*file) return;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // An unreadable file and a description that is refused both end the process with status 99,
    // before main ever runs.
    if (!in || load_description(text.str()) != 0) {
        const std::string msg = "fake-kernel: cannot load " + std::string(file) + ": " + registry().last_error + "\n";
        [[maybe_unused]] auto r = real_write(2, msg.data(), msg.size());
        std::_Exit(99);
    }
}
}  // namespace

}  // namespace fake_kernel

using namespace fake_kernel;

extern "C" {

// A null text is parsed as empty, which fails and sets the last error.
int fk_load_json(const char* text) { return load_description(text ? text : ""); }

const char* fk_last_error(void) { return registry().last_error.c_str(); }

void fk_reset(void) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.devices.clear();
    reg.faults.clear();
    reg.log = json::array();
    // A reset turns logging back on, whatever the last description set.
    reg.log_calls = true;
    // Open descriptors stay real eventfds; they just stop being devices.
    reg.descriptors.clear();
    // Cleared without calling any device's closed, so no device hears of these descriptors again.
    reg.mappings.clear();
}

void fk_set_call_log(int enabled) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.log_calls = enabled != 0;
}

int fk_inject(const char* path, const char* op, unsigned nth, int err) {
    // nth 0 fails every call from the first one on; any other nth fails only that one call.
    return nth == 0 ? fk_inject_run(path, op, 1, 0, err) : fk_inject_run(path, op, nth, 1, err);
}

int fk_inject_run(const char* path, const char* op, unsigned first, unsigned count, int err) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // first counts from 1, since the first call a fault sees is call 1.
    if (!path || !op || first == 0) {
        reg.last_error = "a fault needs a path, an op and a first call from 1";
        return -1;
    }
    // A stat of "/dev/zelk/" is one of "/dev/zelk".
    const std::string where = std::string(op) == "stat" ? directory_form(path) : path;
    reg.faults.push_back(Fault{where, op, first, count, err});
    return 0;
}

char* fk_call_log(const char* path) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    json out = json::array();
    for (const auto& e : reg.log)
        if (!path || e.at("path") == path) out.push_back(e);
    return dup_text(out.dump());
}

void fk_clear_log(void) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.log = json::array();
}

char* fk_device_state(const char* path) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.devices.find(path);
    // An unknown path gives null and does not set the last error.
    if (it == reg.devices.end()) return nullptr;
    return dup_text(it->second->state().dump());
}

int fk_device_update(const char* path, const char* text) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.devices.find(path);
    if (it == reg.devices.end()) return -ENOENT;
    try {
        int r = it->second->update(json::parse(text));
        // Run only after a successful update, so any poll on the device re-checks its readiness.
        notify(*it->second);
        return r;
    } catch (const std::exception& e) {
        reg.last_error = e.what();
        // Errors come back as negative errno values, unlike the -1 that fk_load_json returns.
        return -EINVAL;
    }
}

int fk_v4l2_push_frame(const char* path, const void* data, size_t len) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.devices.find(path);
    if (it == reg.devices.end()) return -ENOENT;
    // The frame is queued whether or not the device is streaming; notify then lets a poller see
    // it.
    int r = it->second->push_frame(data, len);
    notify(*it->second);
    return r;
}

size_t fk_live_mappings(void) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.mappings.size();
}

void fk_free(void* p) { std::free(p); }

}  // extern "C"
