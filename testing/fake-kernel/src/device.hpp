#pragma once
// A fake device node. Models subclass Device; the registry serialises every call into them.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_kernel {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct CallDetail {
    json fields = json::object();
    // The call would wait for the device (a blocking DQEVENT with nothing queued): the
    // caller waits for a change, up to kBlockingBound, and asks again.
    bool would_block = false;
};

// No call of the fake waits longer, so that a test that blocks cannot hang.
inline constexpr std::chrono::milliseconds kBlockingBound{2000};

struct OpenFile;

// The node's device number, as stat shows it.
struct DeviceNumber {
    unsigned major = 0;
    std::optional<unsigned> minor;  // chosen by the registry when the description has none
};

class Device {
public:
    explicit Device(std::string path) : path_(std::move(path)) {}
    virtual ~Device() = default;
    const std::string& path() const { return path_; }

    // Results are >= 0 on success or a negative errno.
    // A new open file, before any descriptor is on it, and the end of one, after its last
    // descriptor was closed. Models that keep state per open file (a read position, event
    // subscriptions) key it by the file's id.
    virtual int opened(OpenFile& /*file*/) { return 0; }
    virtual void closed(OpenFile& /*file*/) {}
    virtual long ioctl(OpenFile& file, unsigned long request, void* arg, CallDetail& detail) = 0;
    // Returns the real descriptor to map from and the offset in it, or a negative errno.
    virtual long map_source(size_t /*length*/, off_t /*offset*/, int& /*fd*/, off_t& /*real_offset*/) { return -19; }
    virtual ssize_t read(OpenFile& /*file*/, void* /*buf*/, size_t /*count*/, int /*flags*/) { return -22; }
    virtual ssize_t write(OpenFile& /*file*/, const void* /*buf*/, size_t /*count*/) { return -22; }
    virtual off_t lseek(OpenFile& /*file*/, off_t /*offset*/, int /*whence*/) { return -29; }

    // poll events of the open file that are ready now (`requested`: what the caller asked
    // for, as the kernel's poll_requested_events), and when the model becomes ready by itself.
    virtual short ready_events(const OpenFile& /*file*/, short /*requested*/) { return 0; }
    virtual std::optional<Clock::time_point> next_wakeup() { return std::nullopt; }

    virtual json state() const { return json::object(); }
    virtual int update(const json& /*change*/) { return -22; }
    virtual int push_frame(const void* /*data*/, size_t /*len*/) { return -22; }

    // Name of an ioctl request this model knows, for the call log and fault injection.
    virtual std::string ioctl_name(unsigned long request) const;

    DeviceNumber node_number;
    // Every path made from the same description, this one included: loading any of them
    // again replaces them all.
    std::vector<std::string> group;

private:
    std::string path_;
};

// One open of a node, as the kernel's struct file: every descriptor dup'd from the one open
// returned shares it, and it ends when the last of them is closed.
struct OpenFile {
    std::shared_ptr<Device> device;
    int flags;    // as opened; O_NONBLOCK follows F_SETFL
    uint64_t id;  // unique for the registry's life: models key per-file state by it
};

std::string hex_request(unsigned long request);

// Descriptions carry raw bytes as hexadecimal text.
std::vector<uint8_t> hex_to_bytes(const std::string& hex);
std::string bytes_to_hex(const std::vector<uint8_t>& bytes);

}  // namespace fake_kernel
