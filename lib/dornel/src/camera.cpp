/*
 * Opens a V4L2 capture node, names its pixel formats by fourcc text, and runs mmap streaming on
 * it. open checks for the capture capability and then fills the format map through
 * describe_formats. start asks the driver for five buffers, maps and queues each one in index
 * order, then turns streaming on. get_frame polls, dequeues, copies the frame out and requeues,
 * indexing buffers_ by the dequeued buffer's index, which works because start appends mappings in
 * driver order. stop turns streaming off and frees the driver buffers before dropping the
 * mappings, and the destructor runs stop for any camera that was not moved from.
 */
#include "dornel/camera.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "dornel/device.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

namespace dornel {

namespace {

// Runs from MmapBuffer's destructor, so a failure can only be logged, not returned.
void unmap(void* data, size_t length) {
    if (::munmap(data, length) != 0) ZLOG_ERROR(kCameraTarget, "munmap failed: {}", common::errno_name(errno));
}

// Each fourcc character is a single byte, so only the whitespace code points below 0x100 matter:
// tab through carriage return, space, NEL and no-break space.
bool is_unicode_whitespace(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

}  // namespace

std::string fourcc_to_string(PixelFormat format) {
    // Bit 31 carries the big-endian flag that from_code already split off, so it is masked out
    // before the top character is read.
    const uint32_t code = format.code & 0x7FFF'FFFFu;
    char32_t chars[4];
    // Character i is byte i, lowest byte first, so the bytes 'Y','U','Y','V' spell "YUYV".
    for (int i = 0; i < 4; ++i) chars[i] = (code >> (8 * i)) & 0xFF;
    // Trims both ends: the characters 'Y','1','0',' ' give "Y10", and four whitespace bytes give
    // an empty string, or just "_BE".
    int first = 0, last = 3;
    while (first <= last && is_unicode_whitespace(chars[first])) ++first;
    while (last >= first && is_unicode_whitespace(chars[last])) --last;
    std::string text;
    for (int i = first; i <= last; ++i) common::append_utf8(text, chars[i]);
    if (format.big_endian) text += "_BE";
    return text;
}

// Nulls the source so that only one of the two objects unmaps the region.
MmapBuffer::MmapBuffer(MmapBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

MmapBuffer::~MmapBuffer() {
    if (data_) unmap(data_, length_);
}

Result<Camera> Camera::open(const std::string& path) {
    // The node is non-blocking, so a dequeue never sleeps and get_frame waits with poll instead;
    // UniqueFd closes the node on every early return.
    common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return os_failure();
    v4l2_capability cap{};
    if (auto r = v4l2_ioctl(fd.get(), VIDIOC_QUERYCAP, &cap); !r) return std::unexpected(Error::from_errno(r.error()));
    if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) return refuse("Wrong capabilities");
    Camera camera(std::move(fd));
    // Format enumeration reports no errors; a node that lists nothing still opens, with an empty
    // map.
    camera.describe_formats();
    return camera;
}

void Camera::describe_formats() {
    for (uint32_t index = 0;; ++index) {
        v4l2_fmtdesc desc{};
        desc.index = index;
        desc.type = buffer_type_;
        if (!v4l2_ioctl(fd(), VIDIOC_ENUM_FMT, &desc)) break;  // the first failure ends the list
        const PixelFormat format = PixelFormat::from_code(desc.pixelformat);
        // Two formats with the same text name share one key, and the later one wins.
        formats_.insert_or_assign(fourcc_to_string(format),
                                  FormatDesc{common::fixed_field_text(std::span(desc.description)), format});
    }
}

Camera::~Camera() {
    if (!fd_) return;  // moved from
    // If stop fails, the clear below still unmaps every buffer that is still held.
    if (auto r = stop(); !r) ZLOG_ERROR(kCameraTarget, "Failed to stop Camera stream: {}", r.error().debug());
    buffers_.clear();
}

Result<void> Camera::map_and_queue(uint32_t index) {
    v4l2_buffer buf{};
    buf.index = index;
    buf.type = buffer_type_;
    buf.memory = V4L2_MEMORY_MMAP;
    if (auto r = v4l2_ioctl(fd(), VIDIOC_QUERYBUF, &buf); !r) return std::unexpected(Error::from_errno(r.error()));
    if (buf.length == 0) return refuse("V4L2 returned a buffer of length 0");
    void* data = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd(), buf.m.offset);
    if (data == MAP_FAILED) return os_failure();
    // Stored before the queue ioctl, so a buffer that fails to queue is still unmapped later and
    // keeps its slot matching its index.
    buffers_.emplace_back(data, buf.length);
    if (auto r = v4l2_ioctl(fd(), VIDIOC_QBUF, &buf); !r) return std::unexpected(Error::from_errno(r.error()));
    return {};
}

Result<void> Camera::start() {
    v4l2_requestbuffers req{};
    // The driver may grant a different count and writes it back; the loop maps exactly the granted
    // number.
    req.count = 5;
    req.type = buffer_type_;
    req.memory = V4L2_MEMORY_MMAP;
    if (auto r = v4l2_ioctl(fd(), VIDIOC_REQBUFS, &req); !r) return std::unexpected(Error::from_errno(r.error()));
    for (uint32_t i = 0; i < req.count; ++i)
        if (auto r = map_and_queue(i); !r) return r;
    int type = static_cast<int>(buffer_type_);
    if (auto r = v4l2_ioctl(fd(), VIDIOC_STREAMON, &type); !r) return std::unexpected(Error::from_errno(r.error()));
    return {};
}

Result<void> Camera::stop() {
    int type = static_cast<int>(buffer_type_);
    // Streaming stops before the buffers are freed; a failure at either step returns early and
    // leaves buffers_ untouched.
    if (auto r = v4l2_ioctl(fd(), VIDIOC_STREAMOFF, &type); !r) return std::unexpected(Error::from_errno(r.error()));
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = buffer_type_;
    req.memory = V4L2_MEMORY_MMAP;
    if (auto r = v4l2_ioctl(fd(), VIDIOC_REQBUFS, &req); !r) return std::unexpected(Error::from_errno(r.error()));
    std::vector<MmapBuffer> taken = std::move(buffers_);
    // A moved-from vector has an unspecified state, so clear guarantees that buffers_ ends up
    // empty.
    buffers_.clear();
    return {};  // `taken` unmaps each buffer, logging any failure
}

Result<double> Camera::set_framerate(double fps) {
    // Time per frame is numerator/denominator, with 100000 giving five decimal places. For 30 fps
    // the denominator is 3000000, so the frame time is 1/30 s. For 50000 fps, 5e9 would not fit in
    // 32 bits, so the numerator drops to 10000 and the denominator becomes 5e8.
    const uint32_t numerator = fps * 100000.0 > 4294967295.0 ? 10000 : 100000;
    const double product = std::trunc(fps * numerator);
    uint32_t denominator = 0;
    if (product >= 4294967295.0)
        denominator = 4294967295u;
    else if (product > 0)
        denominator = static_cast<uint32_t>(product);  // NaN and negatives stay 0
    v4l2_streamparm parm{};
    parm.type = buffer_type_;
    parm.parm.capture.timeperframe.numerator = numerator;
    parm.parm.capture.timeperframe.denominator = denominator;
    if (auto r = v4l2_ioctl(fd(), VIDIOC_S_PARM, &parm); !r) return std::unexpected(Error::from_errno(r.error()));
    const auto& set = parm.parm.capture.timeperframe;
    // The driver writes back the interval it chose, so this rate can differ from fps.
    return static_cast<double>(set.denominator) / static_cast<double>(set.numerator);
}

namespace {

// Polls in 200 ms slices until the node is readable or the token is stopped.
Result<void> wait_readable(int fd, const StopToken* token) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The token is checked only after a 200 ms timeout, so readiness always wins over
        // cancellation. Without a token, the wait never ends on its own.
        const int r = ::poll(&p, 1, 200);
        // Every poll error, EINTR included, ends the wait.
        if (r < 0) return os_failure();
        if (r > 0) return {};
        if (token && token->is_stopped()) {
            ZLOG_DEBUG(kCameraTarget, "`get_frame()` got canceled");
            return std::unexpected(Error::canceled());
        }
    }
}

}  // namespace

Result<Frame> get_frame(Camera& camera, std::shared_ptr<StopToken> token) {
    if (auto r = wait_readable(camera.fd(), token.get()); !r) return std::unexpected(r.error());
    v4l2_buffer buf{};
    buf.type = camera.buffer_type_;
    buf.memory = V4L2_MEMORY_MMAP;
    // The node is non-blocking, so a readiness report without a filled buffer comes back here as
    // an I/O error.
    if (auto r = v4l2_ioctl(camera.fd(), VIDIOC_DQBUF, &buf); !r) return std::unexpected(Error::from_errno(r.error()));

    // A buffer this camera never mapped is not ours to requeue.
    if (buf.index >= camera.buffers_.size()) return refuse("V4L2 returned a buffer index beyond the mapped buffers");
    const MmapBuffer& mapped = camera.buffers_[buf.index];
    // When the driver reports more bytes than the mapping holds, the copy is skipped but the
    // buffer is still requeued before the refusal.
    const bool overrun = buf.bytesused > mapped.length();
    std::vector<uint8_t> data;
    if (!overrun) data.assign(mapped.data(), mapped.data() + buf.bytesused);
    // Requeue before anything else so that the stream keeps all its buffers.
    if (auto r = v4l2_ioctl(camera.fd(), VIDIOC_QBUF, &buf); !r) return std::unexpected(Error::from_errno(r.error()));
    if (overrun) return refuse("V4L2 returned more bytes than the buffer holds");
    return Frame{buf.timestamp.tv_sec, buf.timestamp.tv_usec, buf.sequence, std::move(data)};
}

}  // namespace dornel
