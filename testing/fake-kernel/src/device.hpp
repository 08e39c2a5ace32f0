#pragma once
// A fake device node. Models subclass Device; the registry serialises every call into them.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fake_kernel {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct CallDetail {
    json fields = json::object();
};

class Device {
public:
    explicit Device(std::string path) : path_(std::move(path)) {}
    virtual ~Device() = default;
    const std::string& path() const { return path_; }

    // Results are >= 0 on success or a negative errno.
    virtual int open(int /*flags*/) { return 0; }
    virtual void close() {}
    virtual long ioctl(unsigned long request, void* arg, CallDetail& detail) = 0;
    // Returns the real descriptor to map from and the offset in it, or a negative errno.
    virtual long map_source(size_t /*length*/, off_t /*offset*/, int& /*fd*/, off_t& /*real_offset*/) { return -19; }
    virtual ssize_t read(void* /*buf*/, size_t /*count*/, int /*flags*/) { return -22; }
    virtual ssize_t write(const void* /*buf*/, size_t /*count*/) { return -22; }
    virtual off_t lseek(off_t /*offset*/, int /*whence*/) { return -29; }

    // The same calls for one open file, for models that keep state per open file (a read
    // position); by default every open file shares the device's state.
    virtual void opened(int /*fd*/, int /*flags*/) {}
    virtual void closed(int /*fd*/) {}
    virtual ssize_t read_file(int /*fd*/, void* buf, size_t count, int flags) { return read(buf, count, flags); }
    virtual off_t lseek_file(int /*fd*/, off_t offset, int whence) { return lseek(offset, whence); }

    // poll events that are ready now, and when the model becomes ready by itself.
    virtual short ready_events() { return 0; }
    virtual std::optional<Clock::time_point> next_wakeup() { return std::nullopt; }

    virtual json state() const { return json::object(); }
    virtual int update(const json& /*change*/) { return -22; }
    virtual int push_frame(const void* /*data*/, size_t /*len*/) { return -22; }

    // Name of an ioctl request this model knows, for the call log and fault injection.
    virtual std::string ioctl_name(unsigned long request) const;

private:
    std::string path_;
};

std::string hex_request(unsigned long request);

// Descriptions carry raw bytes as hexadecimal text.
std::vector<uint8_t> hex_to_bytes(const std::string& hex);
std::string bytes_to_hex(const std::vector<uint8_t>& bytes);

}  // namespace fake_kernel
