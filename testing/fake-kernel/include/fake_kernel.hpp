/*
 * Wraps the fake kernel's C interface in a class for tests. Descriptions and updates go in as JSON
 * text. Call logs and device state come back as C strings, which are parsed and then handed back
 * through fk_free. Calls whose C function returns nonzero throw std::runtime_error. Because both
 * construction and destruction reset the fake, copying is deleted so each instance does exactly
 * one reset at each end.
 */
#pragma once
// C++ face of the fake kernel for tests: one instance per test, empty before and after.

#include "fake_kernel.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake_kernel {

class FakeKernel {
public:
    FakeKernel() { fk_reset(); }
    ~FakeKernel() { fk_reset(); }
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;

    // Adds devices: {"devices": [...]}, or one device object.
    void load(const nlohmann::json& description) {
        // A description without a "devices" key is taken as one device and wrapped, e.g. {"kind":
        // "kmsg", "path": "/dev/kmsg"} becomes {"devices": [{"kind": "kmsg", "path":
        // "/dev/kmsg"}]}.
        const nlohmann::json doc =
            description.contains("devices") ? description : nlohmann::json{{"devices", {description}}};
        if (fk_load_json(doc.dump().c_str()) != 0) throw std::runtime_error(fk_last_error());
    }
    void inject(const std::string& path, const std::string& op, unsigned nth, int err) {
        fk_inject(path.c_str(), op.c_str(), nth, err);
    }
    void inject_run(const std::string& path, const std::string& op, unsigned first, unsigned count, int err) {
        if (fk_inject_run(path.c_str(), op.c_str(), first, count, err) != 0) throw std::runtime_error(fk_last_error());
    }
    nlohmann::json calls(const std::string& path) const { return take(fk_call_log(path.c_str())); }
    // The ops of the calls on path, in order, optionally only those named in `only`.
    std::vector<std::string> ops(const std::string& path, const std::vector<std::string>& only = {}) const {
        std::vector<std::string> out;
        // A path with no log comes back as JSON null, which iterates as empty; each logged call
        // must carry an "op" string or at() throws.
        for (const auto& c : calls(path)) {
            const auto op = c.at("op").get<std::string>();
            // An empty filter keeps every op; e.g. only = {"open", "close"} over a log of open,
            // ioctl, close gives open, close.
            if (only.empty() || std::find(only.begin(), only.end(), op) != only.end()) out.push_back(op);
        }
        return out;
    }
    void clear_log() { fk_clear_log(); }
    void set_call_log(bool enabled) { fk_set_call_log(enabled ? 1 : 0); }
    nlohmann::json state(const std::string& path) const { return take(fk_device_state(path.c_str())); }
    void update(const std::string& path, const nlohmann::json& change) {
        // Unlike load and inject_run, the error text here is fixed rather than read from
        // fk_last_error.
        if (fk_device_update(path.c_str(), change.dump().c_str()) != 0) throw std::runtime_error("update failed");
    }
    void push_frame(const std::string& path, const std::vector<uint8_t>& data) {
        fk_v4l2_push_frame(path.c_str(), data.data(), data.size());
    }
    size_t live_mappings() const { return fk_live_mappings(); }

private:
    // Parses a string the C side allocated and frees it; a null pointer becomes JSON null, which
    // calls and state pass on to the caller.
    static nlohmann::json take(char* text) {
        if (!text) return nullptr;
        auto doc = nlohmann::json::parse(text);
        fk_free(text);
        return doc;
    }
};

}  // namespace fake_kernel
