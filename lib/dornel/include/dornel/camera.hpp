#pragma once
// An open V4L2 video-capture node: its formats, mmap streaming and a cancellable frame wait.

#include "common/unique_fd.hpp"
#include "dornel/error.hpp"
#include "dornel/stop_token.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dornel {

inline constexpr const char* kCameraTarget = "dornel_rs::camera";

struct PixelFormat {
    uint32_t code;
    bool big_endian;
    static PixelFormat from_code(uint32_t code) { return {code, (code >> 31) != 0}; }
};

struct FormatDesc {
    std::string description;
    PixelFormat pixel_format;
};

// "YUYV"; bytes 0x80-0xFF become their Latin-1 characters; "_BE" for big-endian formats.
std::string fourcc_to_string(PixelFormat format);

// One driver buffer mapped into memory; unmapped when dropped.
class MmapBuffer {
public:
    MmapBuffer(void* data, size_t length) : data_(data), length_(length) {}
    MmapBuffer(MmapBuffer&& other) noexcept;
    MmapBuffer& operator=(MmapBuffer&&) = delete;
    MmapBuffer(const MmapBuffer&) = delete;
    ~MmapBuffer();
    const uint8_t* data() const { return static_cast<const uint8_t*>(data_); }
    size_t length() const { return length_; }

private:
    void* data_;
    size_t length_;
};

struct Frame {
    int64_t timestamp_sec;
    int64_t timestamp_usec;
    uint32_t sequence;
    std::vector<uint8_t> data;
};

class Camera {
public:
    // Opens and describes the node.
    static Result<Camera> open(const std::string& path);

    Camera(Camera&&) noexcept = default;
    Camera& operator=(Camera&&) noexcept = default;
    ~Camera();

    Result<void> start();
    Result<void> stop();
    // The frame rate the driver actually set.
    Result<double> set_framerate(double fps);

    int fd() const { return fd_.get(); }
    const std::map<std::string, FormatDesc>& formats() const { return formats_; }
    size_t mapped_buffers() const { return buffers_.size(); }

private:
    friend Result<Frame> get_frame(Camera& camera, std::shared_ptr<StopToken> token);
    explicit Camera(common::UniqueFd fd) : fd_(std::move(fd)) {}
    void describe_formats();
    Result<void> map_and_queue(uint32_t index);

    std::map<std::string, FormatDesc> formats_;
    std::vector<MmapBuffer> buffers_;
    common::UniqueFd fd_;
    uint32_t buffer_type_ = 1;  // V4L2_BUF_TYPE_VIDEO_CAPTURE
};

// Waits for one frame, copies it out and requeues its buffer. With a token, the wait ends with
// Canceled at the first 200 ms boundary after the token is stopped.
Result<Frame> get_frame(Camera& camera, std::shared_ptr<StopToken> token);

}  // namespace dornel
