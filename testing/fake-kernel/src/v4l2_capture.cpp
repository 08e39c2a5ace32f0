// A V4L2 video-capture node: formats and frame sizes, selection rectangles, mmap streaming of
// frames at a frame rate. Its controls and events are the V4l2Controls it owns.

#include "registry.hpp"
#include "v4l2_common.hpp"
#include "v4l2_controls.hpp"

#include <linux/videodev2.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

namespace fake_kernel {

namespace {

// One discrete size of a format, with the frame intervals listed for it as numerator and
// denominator pairs.
struct FrameSize {
    uint32_t width, height;
    std::vector<v4l2_fract> intervals;
};

// Bits per pixel of a whole image and of one line of its first plane; a compressed format has
// no lines.
struct Depth {
    uint32_t image, line;
};

// Bits per pixel for well-known fourccs. For example, NV12 at 640x480 gives 640 bytes per line and
// 640*480*12/8 = 460800 bytes an image. YUYV, the default, gives 1280 bytes a line and 614400
// bytes.
Depth pixel_depth(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_GREY:
        case V4L2_PIX_FMT_SBGGR8:
        case V4L2_PIX_FMT_SGBRG8:
        case V4L2_PIX_FMT_SGRBG8:
        case V4L2_PIX_FMT_SRGGB8: return {8, 8};
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24: return {24, 24};
        case V4L2_PIX_FMT_RGB32:
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_XRGB32:
        case V4L2_PIX_FMT_XBGR32:
        case V4L2_PIX_FMT_ARGB32:
        case V4L2_PIX_FMT_ABGR32: return {32, 32};
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_NV21:
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420: return {12, 8};
        case V4L2_PIX_FMT_NV16:
        case V4L2_PIX_FMT_NV61:
        case V4L2_PIX_FMT_YUV422P: return {16, 8};
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
        case V4L2_PIX_FMT_H264:
        // A zero image depth tells fill_sizes to size the buffer at 16 bits a pixel, and a zero
        // line depth gives 0 bytes per line.
        case V4L2_PIX_FMT_HEVC: return {0, 0};
        default: return {16, 16};  // YUYV and its kin, RGB565, Bayer and grey in 16-bit words
    }
}

struct Format {
    uint32_t pixelformat;
    std::vector<uint8_t> description;
    uint32_t flags = 0;
    Depth depth{16, 16};
    std::vector<FrameSize> sizes;

    const FrameSize* size(uint32_t width, uint32_t height) const {
        for (const auto& s : sizes)
            if (s.width == width && s.height == height) return &s;
        return nullptr;
    }
};

Format parse_format(const json& f) {
    // Requires fourcc_of to find the fourcc; a parse error is thrown on up to load_description.
    Format fmt{fourcc_of(f), text_field(f, "description"), 0, {16, 16}, {}};
    fmt.flags = static_cast<uint32_t>(number(f.value("flags", json(0))));
    const Depth known = pixel_depth(fmt.pixelformat);
    // A described depth or line_depth replaces the value that pixel_depth gives for that fourcc.
    fmt.depth = {f.value("depth", known.image), f.value("line_depth", known.line)};
    for (const auto& s : f.value("sizes", json::array())) {
        FrameSize size{static_cast<uint32_t>(number(s.at("width"))), static_cast<uint32_t>(number(s.at("height"))), {}};
        for (const auto& i : s.value("intervals", json::array()))
            size.intervals.push_back({static_cast<uint32_t>(number(i.at(0))), static_cast<uint32_t>(number(i.at(1)))});
        fmt.sizes.push_back(std::move(size));
    }
    return fmt;
}

// Lines and image size as a driver computes them; a compressed frame takes up to two bytes a
// pixel.
void fill_sizes(v4l2_pix_format& p, const Depth& depth) {
    p.bytesperline = p.width * depth.line / 8;
    // Widened to 64 bits so that width * height * depth cannot overflow before the division.
    p.sizeimage = static_cast<uint32_t>(uint64_t{p.width} * p.height * (depth.image ? depth.image : 16) / 8);
}

uint32_t selection_target(const std::string& name) {
    static const std::map<std::string, uint32_t> names = {
        {"crop", V4L2_SEL_TGT_CROP},
        {"crop_default", V4L2_SEL_TGT_CROP_DEFAULT},
        {"crop_bounds", V4L2_SEL_TGT_CROP_BOUNDS},
        {"native_size", V4L2_SEL_TGT_NATIVE_SIZE},
        {"compose", V4L2_SEL_TGT_COMPOSE},
        {"compose_default", V4L2_SEL_TGT_COMPOSE_DEFAULT},
        {"compose_bounds", V4L2_SEL_TGT_COMPOSE_BOUNDS},
        {"compose_padded", V4L2_SEL_TGT_COMPOSE_PADDED},
    };
    auto it = names.find(name);
    // Names not in the table are read as numbers in any C base, so "0x100" works; anything else
    // makes stoul throw, and the description is refused.
    return it != names.end() ? it->second : static_cast<uint32_t>(std::stoul(name, nullptr, 0));
}

v4l2_rect parse_rect(const json& r) {
    // left and top default to 0, while width and height must be given.
    return {static_cast<int32_t>(signed_number(r.value("left", json(0)))),
            static_cast<int32_t>(signed_number(r.value("top", json(0)))), static_cast<uint32_t>(number(r.at("width"))),
            static_cast<uint32_t>(number(r.at("height")))};
}

struct Frame {
    std::vector<uint8_t> data;
};

class V4l2Capture final : public Device {
public:
    explicit V4l2Capture(const json& d) : Device(d.at("path").get<std::string>()) {
        capabilities_ = static_cast<uint32_t>(
            number(d.value("capabilities", json(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS))));
        device_caps_ =
            static_cast<uint32_t>(number(d.value("device_caps", json(capabilities_ & ~V4L2_CAP_DEVICE_CAPS))));
        driver_ = text_field(d, "driver", "fake");
        card_ = text_field(d, "card", "fake camera");
        bus_info_ = text_field(d, "bus_info", "platform:fake");
        for (const auto& f : d.value("formats", json::array())) formats_.push_back(parse_format(f));
        current_ = initial_format(d.value("format", json::object()));
        const json selection = d.value("selection", json::object());
        for (const auto& [target, r] : selection.items()) selection_[selection_target(target)] = parse_rect(r);
        const json buffers = d.value("buffers", json::object());
        // Without a "buffers" object, REQBUFS grants up to 32 buffers of 4096 bytes each.
        max_buffers_ = static_cast<uint32_t>(number(buffers.value("max", json(32))));
        buffer_length_ = static_cast<uint32_t>(number(buffers.value("length", json(4096))));
        if (d.contains("frames")) configure_frames(d.at("frames"));
        const json rate = d.value("framerate", json::object());
        // A described rate is fixed: S_PARM then records the request but keeps answering with this
        // rate.
        if (rate.contains("numerator")) {
            fixed_rate_ = true;
            rate_num_ = static_cast<uint32_t>(number(rate.at("numerator")));
            rate_den_ = static_cast<uint32_t>(number(rate.at("denominator")));
        }
        // Made last because it reads the description and keeps a reference to this device.
        controls_.emplace(*this, d);
    }

    ~V4l2Capture() override { release_memory(); }

    std::string ioctl_name(unsigned long request) const override { return v4l2_ioctl_name(request); }

    long ioctl(OpenFile& file, unsigned long request, void* arg, CallDetail& detail) override {
        // An unregistered video device answers no request.
        if (hung_up_) return -ENODEV;
        switch (request) {
            case VIDIOC_QUERYCAP: return querycap(static_cast<v4l2_capability*>(arg));
            case VIDIOC_ENUM_FMT: return enum_fmt(static_cast<v4l2_fmtdesc*>(arg), detail);
            case VIDIOC_REQBUFS: return reqbufs(static_cast<v4l2_requestbuffers*>(arg), detail);
            case VIDIOC_QUERYBUF: return querybuf(static_cast<v4l2_buffer*>(arg), detail);
            case VIDIOC_QBUF: return qbuf(static_cast<v4l2_buffer*>(arg), detail);
            case VIDIOC_DQBUF: return dqbuf(static_cast<v4l2_buffer*>(arg), detail);
            case VIDIOC_STREAMON: return streamon(static_cast<int*>(arg), true);
            case VIDIOC_STREAMOFF: return streamon(static_cast<int*>(arg), false);
            case VIDIOC_S_PARM: return s_parm(static_cast<v4l2_streamparm*>(arg), detail);
            case VIDIOC_G_PARM: return g_parm(static_cast<v4l2_streamparm*>(arg));
            case VIDIOC_G_FMT: return g_fmt(static_cast<v4l2_format*>(arg));
            case VIDIOC_S_FMT: return s_fmt(static_cast<v4l2_format*>(arg), true, detail);
            case VIDIOC_TRY_FMT: return s_fmt(static_cast<v4l2_format*>(arg), false, detail);
            case VIDIOC_ENUM_FRAMESIZES: return enum_framesizes(static_cast<v4l2_frmsizeenum*>(arg), detail);
            case VIDIOC_ENUM_FRAMEINTERVALS: return enum_frameintervals(static_cast<v4l2_frmivalenum*>(arg), detail);
            case VIDIOC_G_SELECTION: return g_selection(static_cast<v4l2_selection*>(arg), detail);
            // Any request not handled here goes to the controls; if they decline it too, the
            // result is -ENOTTY.
            default: return controls_->ioctl(file, request, arg, detail).value_or(-ENOTTY);
        }
    }

    long map_source(size_t length, off_t offset, int& fd, off_t& real_offset) override {
        if (hung_up_) return -ENODEV;
        if (memfd_ < 0) return -EINVAL;
        const size_t stride = aligned_length();
        // Offsets are those that describe gives out, one stride per buffer. With 4096-byte pages
        // and buffer_length 5000, the stride is 8192, so offset 16384 maps buffer 2.
        if (offset < 0 || static_cast<size_t>(offset) % stride != 0) return -EINVAL;
        const size_t index = static_cast<size_t>(offset) / stride;
        if (index >= buffers_.size() || length > stride) return -EINVAL;
        // The real mmap is run on the shared memfd at the same offset, so the caller shares its
        // pages with the shadow mapping that dqbuf writes into.
        fd = memfd_;
        real_offset = offset;
        return 0;
    }

    int opened(OpenFile& file) override {
        // While hung up, opens fail as well, and the controls do not see the file.
        if (hung_up_) return -ENODEV;
        controls_->opened(file);
        return 0;
    }
    void closed(OpenFile& file) override { controls_->closed(file); }

    // As the kernel's V4L2 poll: events make POLLPRI, and the buffer queue answers (POLLERR
    // when not streaming) only to a caller that asked for frames. An unregistered device
    // reports an error and hang-up, with POLLPRI.
    short ready_events(const OpenFile& file, short requested) override {
        if (hung_up_) return POLLERR | POLLHUP | POLLPRI;
        short ready = 0;
        if (controls_->has_events(file)) ready |= POLLPRI;
        if (requested & (POLLIN | POLLRDNORM)) {
            if (!streaming_)
                ready |= POLLERR;
            else if (frame_ready() && !queue_.empty())
                ready |= POLLIN | POLLRDNORM;
        }
        return ready;
    }

    std::optional<Clock::time_point> next_wakeup() override {
        // Only when a timed frame could be delivered: streaming, automatic frames, and a buffer
        // queued to receive it.
        if (!streaming_ || !auto_frames_ || queue_.empty()) return std::nullopt;
        return next_auto_;
    }

    int push_frame(const void* data, size_t len) override {
        const auto* p = static_cast<const uint8_t*>(data);
        // Pushed frames are served in order, and always before the next automatic frame.
        pending_.push_back(Frame{{p, p + len}});
        return 0;
    }

    json state() const override {
        const json format = {{"pixelformat", current_.pixelformat},
                             {"width", current_.width},
                             {"height", current_.height},
                             {"bytesperline", current_.bytesperline},
                             {"sizeimage", current_.sizeimage}};
        // The state is a snapshot for fk_device_state; "buffers" is the count from the last
        // REQBUFS, and "queued" is how many of them wait for a frame.
        size_t queued = queue_.size();
        return {{"streaming", streaming_},
                {"buffers", buffers_.size()},
                {"queued", queued},
                {"timeperframe", {rate_num_, rate_den_}},
                {"controls", controls_->controls_state()},
                {"sequence", sequence_},
                {"format", format},
                {"files", controls_->files_state()},
                {"hangup", hung_up_}};
    }

    int update(const json& change) override {
        // Only "hangup" and "frames" are handled here; the whole change is also passed on to the
        // controls, which give the result.
        if (change.contains("hangup")) hung_up_ = change.at("hangup").get<bool>();
        if (change.contains("frames")) configure_frames(change.at("frames"));
        return controls_->update(change);
    }

private:
    struct Buffer {
        bool queued = false;
    };

    size_t aligned_length() const {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // A zero length counts as 1 byte, so each buffer still takes one whole page.
        const size_t len = std::max<size_t>(buffer_length_, 1);
        return (len + page - 1) / page * page;
    }

    void configure_frames(const json& f) {
        // A frames change without period_us turns automatic frames off; with it, the first frame
        // is due one period from now.
        auto_frames_ = f.contains("period_us");
        if (auto_frames_) {
            period_ = std::chrono::microseconds(number(f.at("period_us")));
            next_auto_ = Clock::now() + period_;
        }
        // data_hex wins over size; neither given keeps the frame bytes from before.
        if (f.contains("data_hex"))
            frame_data_ = hex_to_bytes(f.at("data_hex").get<std::string>());
        else if (f.contains("size"))
            frame_data_.assign(number(f.at("size")), static_cast<uint8_t>(number(f.value("fill", json(0)))));
        // Once set, these overrides hold for every later DQBUF.
        if (f.contains("bytesused")) bytesused_override_ = static_cast<uint32_t>(number(f.at("bytesused")));
        if (f.contains("index")) index_override_ = static_cast<uint32_t>(number(f.at("index")));
    }

    bool frame_ready() const { return !pending_.empty() || (auto_frames_ && Clock::now() >= next_auto_); }

    void release_memory() {
        // Unmaps only the registry's own shadow mapping; pages the program has mapped from the
        // memfd keep their own mapping.
        if (shadow_) munmap(shadow_, shadow_size_);
        if (memfd_ >= 0) ::close(memfd_);
        shadow_ = nullptr;
        memfd_ = -1;
    }

    long allocate(uint32_t count) {
        release_memory();
        // The buffer slots are reset first, so a count of 0 leaves no buffers and no memory.
        buffers_.assign(count, Buffer{});
        if (count == 0) return 0;
        // One page-aligned slot per buffer, in index order, matching the offsets that describe
        // gives out.
        shadow_size_ = aligned_length() * count;
        memfd_ = memfd_create("fake-v4l2", MFD_CLOEXEC);
        if (memfd_ < 0 || ftruncate(memfd_, static_cast<off_t>(shadow_size_)) != 0) return -ENOMEM;
        void* p = mmap(nullptr, shadow_size_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
        if (p == MAP_FAILED) return -ENOMEM;
        shadow_ = static_cast<uint8_t*>(p);
        return 0;
    }

    long querycap(v4l2_capability* cap) {
        std::memset(cap, 0, sizeof *cap);
        copy_field(cap->driver, driver_);
        copy_field(cap->card, card_);
        copy_field(cap->bus_info, bus_info_);
        cap->version = 0x060100;
        cap->capabilities = capabilities_;
        cap->device_caps = device_caps_;
        return 0;
    }

    long enum_fmt(v4l2_fmtdesc* f, CallDetail& detail) {
        // Recorded before the checks, so a refused index also shows up in the log.
        detail.fields["index"] = f->index;
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= formats_.size()) return -EINVAL;
        const Format& fmt = formats_[f->index];
        copy_field(f->description, fmt.description);
        f->pixelformat = fmt.pixelformat;
        // The flags are reported as 0, whatever the format's "flags" says.
        f->flags = 0;
        return 0;
    }

    long reqbufs(v4l2_requestbuffers* r, CallDetail& detail) {
        detail.fields["count"] = r->count;
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return -EINVAL;
        // A count of 0 while streaming is allowed, and it stops streaming and frees the buffers.
        if (streaming_ && r->count != 0) return -EBUSY;
        streaming_ = false;
        queue_.clear();
        // The count is clamped to the described maximum; asking for 64 with the default maximum
        // grants 32, and the caller sees 32 in r->count.
        const uint32_t granted = std::min(r->count, max_buffers_);
        if (long err = allocate(granted); err < 0) return err;
        r->count = granted;
        detail.fields["granted"] = granted;
        return 0;
    }

    void describe(v4l2_buffer* b, uint32_t index) const {
        b->length = buffer_length_;
        // The inverse of map_source's offset check: buffer i lives at i times the stride.
        b->m.offset = static_cast<uint32_t>(aligned_length() * index);
        b->flags = V4L2_BUF_FLAG_MAPPED | (buffers_[index].queued ? V4L2_BUF_FLAG_QUEUED : 0);
    }

    long querybuf(v4l2_buffer* b, CallDetail& detail) {
        detail.fields["index"] = b->index;
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= buffers_.size()) return -EINVAL;
        describe(b, b->index);
        return 0;
    }

    long qbuf(v4l2_buffer* b, CallDetail& detail) {
        detail.fields["index"] = b->index;
        // A buffer that is already queued is refused, so each index is in queue_ at most once.
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP || b->index >= buffers_.size() ||
            buffers_[b->index].queued)
            return -EINVAL;
        buffers_[b->index].queued = true;
        queue_.push_back(b->index);
        return 0;
    }

    Frame next_frame() {
        if (!pending_.empty()) {
            Frame f = std::move(pending_.front());
            pending_.pop_front();
            return f;
        }
        // Frames that came while no buffer was queued are dropped, as a driver drops them.
        const auto now = Clock::now();
        // Catches the schedule up past now, so any missed periods make one frame, not a burst.
        // With period 33 ms, next_auto_ 100 ms and now 170 ms, the frame is due at 199 ms
        // afterwards.
        while (next_auto_ <= now) {
            next_auto_ += period_;
            // A zero period would never advance, so the loop stops after one step.
            if (period_.count() == 0) break;
        }
        return Frame{frame_data_};
    }

    long dqbuf(v4l2_buffer* b, CallDetail& detail) {
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !streaming_) return -EINVAL;
        // Always non-blocking: no buffer queued or no frame due gives -EAGAIN, and the caller is
        // expected to poll.
        if (queue_.empty() || !frame_ready()) return -EAGAIN;
        const uint32_t index = queue_.front();
        queue_.pop_front();
        buffers_[index].queued = false;
        const Frame frame = next_frame();
        // Frames longer than the buffer are cut to buffer_length_, and the bytes past a shorter
        // frame keep their old contents.
        std::memcpy(shadow_ + aligned_length() * index, frame.data.data(),
                    std::min<size_t>(frame.data.size(), buffer_length_));
        std::memset(b, 0, sizeof *b);
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        // The reported index may be overridden, but the data and describe always use the real
        // buffer's slot.
        b->index = index_override_.value_or(index);
        describe(b, index);
        b->bytesused =
            bytesused_override_.value_or(static_cast<uint32_t>(std::min<size_t>(frame.data.size(), buffer_length_)));
        b->field = V4L2_FIELD_NONE;
        // sequence_ counts every dequeued frame from the device's start; STREAMOFF and REQBUFS do
        // not reset it.
        b->sequence = sequence_++;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        b->timestamp.tv_sec = now.tv_sec;
        b->timestamp.tv_usec = now.tv_nsec / 1000;
        detail.fields["index"] = b->index;
        detail.fields["bytesused"] = b->bytesused;
        detail.fields["sequence"] = b->sequence;
        return 0;
    }

    long streamon(int* type, bool on) {
        if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        streaming_ = on;
        if (on) {
            // The first automatic frame is due one period after STREAMON, not at once.
            next_auto_ = Clock::now() + period_;
        } else {
            // STREAMOFF returns every queued buffer to the caller, so each must be queued again
            // before the next STREAMON delivers anything.
            queue_.clear();
            for (auto& b : buffers_) b.queued = false;
        }
        return 0;
    }

    long s_parm(v4l2_streamparm* p, CallDetail& detail) {
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        // Every field the caller passed is logged, even though only timeperframe is used.
        detail.fields["numerator"] = p->parm.capture.timeperframe.numerator;
        detail.fields["denominator"] = p->parm.capture.timeperframe.denominator;
        detail.fields["capability"] = p->parm.capture.capability;
        detail.fields["capturemode"] = p->parm.capture.capturemode;
        detail.fields["extendedmode"] = p->parm.capture.extendedmode;
        detail.fields["readbuffers"] = p->parm.capture.readbuffers;
        if (!fixed_rate_) {
            rate_num_ = p->parm.capture.timeperframe.numerator;
            rate_den_ = p->parm.capture.timeperframe.denominator;
        }
        // The reply is what is now in effect: the request, or the fixed rate if one was described.
        return g_parm(p);
    }

    long g_parm(v4l2_streamparm* p) {
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        // Clears the whole capture block, so any mode, readbuffers or reserved fields the caller
        // set come back as 0.
        std::memset(&p->parm, 0, sizeof p->parm);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe.numerator = rate_num_;
        p->parm.capture.timeperframe.denominator = rate_den_;
        return 0;
    }

    const Format* find_format(uint32_t pixelformat) const {
        for (const auto& f : formats_)
            if (f.pixelformat == pixelformat) return &f;
        return nullptr;
    }
    Depth depth_of(uint32_t pixelformat) const {
        const Format* f = find_format(pixelformat);
        // Described formats keep their own depths; any other fourcc falls back to the built-in
        // table.
        return f ? f->depth : pixel_depth(pixelformat);
    }

    // The description's "format", or the first listed format at its first size.
    v4l2_pix_format initial_format(const json& d) const {
        v4l2_pix_format p;
        std::memset(&p, 0, sizeof p);
        // The fourcc is taken from "fourcc" or "code" if given, else from the first listed format,
        // else YUYV; the size is taken from the description, else the format's first size, else
        // 640x480.
        p.pixelformat = d.contains("fourcc") || d.contains("code") ? fourcc_of(d)
                        : formats_.empty()                         ? V4L2_PIX_FMT_YUYV
                                                                   : formats_[0].pixelformat;
        const Format* f = find_format(p.pixelformat);
        const FrameSize* first = f && !f->sizes.empty() ? &f->sizes[0] : nullptr;
        p.width = static_cast<uint32_t>(number(d.value("width", json(first ? first->width : 640))));
        p.height = static_cast<uint32_t>(number(d.value("height", json(first ? first->height : 480))));
        p.field = static_cast<uint32_t>(number(d.value("field", json(V4L2_FIELD_NONE))));
        p.colorspace = static_cast<uint32_t>(number(d.value("colorspace", json(V4L2_COLORSPACE_SRGB))));
        fill_sizes(p, depth_of(p.pixelformat));
        // Explicit values are applied after fill_sizes, so they replace the computed ones.
        if (d.contains("bytesperline")) p.bytesperline = static_cast<uint32_t>(number(d.at("bytesperline")));
        if (d.contains("sizeimage")) p.sizeimage = static_cast<uint32_t>(number(d.at("sizeimage")));
        return p;
    }

    long g_fmt(v4l2_format* f) {
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        std::memset(&f->fmt, 0, sizeof f->fmt);
        f->fmt.pix = current_;
        // The magic value tells the caller that the extended fields of the format are valid.
        f->fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
        return 0;
    }

    // TRY_FMT and S_FMT: an unknown pixel format becomes the first listed, a size the nearest
    // listed one; lines and image size follow.
    long s_fmt(v4l2_format* f, bool set, CallDetail& detail) {
        v4l2_pix_format& p = f->fmt.pix;
        detail.fields = {{"type", f->type}, {"pixelformat", p.pixelformat}, {"width", p.width}, {"height", p.height}};
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        // TRY_FMT is allowed at any time, but S_FMT is refused while buffers exist, until a
        // REQBUFS of 0.
        if (set && !buffers_.empty()) return -EBUSY;
        const Format* fmt = find_format(p.pixelformat);
        // With no formats listed, the requested fourcc is kept as is, and its depth comes from the
        // table.
        if (!fmt && !formats_.empty()) fmt = &formats_[0];
        if (fmt) p.pixelformat = fmt->pixelformat;
        if (fmt && !fmt->sizes.empty()) {
            auto distance = [&](const FrameSize& s) {
                // The distance is the sum of the width and height differences. With sizes 640x480
                // and 1280x720, a request for 1000x700 scores 580 and 300, so 1280x720 is chosen;
                // on a tie, the first listed size wins.
                return std::llabs(int64_t{s.width} - p.width) + std::llabs(int64_t{s.height} - p.height);
            };
            const FrameSize& best =
                *std::min_element(fmt->sizes.begin(), fmt->sizes.end(),
                                  [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
            p.width = best.width;
            p.height = best.height;
        } else {
            // Without listed sizes, any size from 1 to kMaxSide on each side is accepted, so a
            // width of 0 becomes 1.
            p.width = std::clamp<uint32_t>(p.width, 1, kMaxSide);
            p.height = std::clamp<uint32_t>(p.height, 1, kMaxSide);
        }
        p.field = V4L2_FIELD_NONE;
        // The colorspace always stays the current one; the caller's value is ignored.
        p.colorspace = current_.colorspace;
        p.flags = 0;
        p.ycbcr_enc = 0;
        p.quantization = 0;
        p.xfer_func = 0;
        p.priv = V4L2_PIX_FMT_PRIV_MAGIC;
        fill_sizes(p, depth_of(p.pixelformat));
        // TRY_FMT returns the same adjusted format without storing it.
        if (set) current_ = p;
        return 0;
    }

    long enum_framesizes(v4l2_frmsizeenum* s, CallDetail& detail) {
        detail.fields = {{"index", s->index}, {"pixel_format", s->pixel_format}};
        const Format* f = find_format(s->pixel_format);
        if (!f || s->index >= f->sizes.size()) return -EINVAL;
        // Only discrete sizes are listed, in the order of the description.
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        std::memset(&s->stepwise, 0, sizeof s->stepwise);
        s->discrete = {f->sizes[s->index].width, f->sizes[s->index].height};
        std::memset(s->reserved, 0, sizeof s->reserved);
        return 0;
    }

    long enum_frameintervals(v4l2_frmivalenum* i, CallDetail& detail) {
        detail.fields = {
            {"index", i->index}, {"pixel_format", i->pixel_format}, {"width", i->width}, {"height", i->height}};
        const Format* f = find_format(i->pixel_format);
        // Intervals are only listed for a size that exactly matches a listed one; any other size
        // gives -EINVAL.
        const FrameSize* size = f ? f->size(i->width, i->height) : nullptr;
        if (!size || i->index >= size->intervals.size()) return -EINVAL;
        i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        std::memset(&i->stepwise, 0, sizeof i->stepwise);
        i->discrete = size->intervals[i->index];
        std::memset(i->reserved, 0, sizeof i->reserved);
        return 0;
    }

    long g_selection(v4l2_selection* s, CallDetail& detail) {
        detail.fields = {{"type", s->type}, {"target", s->target}};
        if (s->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        auto it = selection_.find(s->target);
        // Only the targets named in the description's "selection" are answered.
        if (it == selection_.end()) return -EINVAL;
        s->flags = 0;
        s->r = it->second;
        std::memset(s->reserved, 0, sizeof s->reserved);
        return 0;
    }

    static constexpr uint32_t kMaxSide = 16384;

    uint32_t capabilities_, device_caps_;
    std::vector<uint8_t> driver_, card_, bus_info_;
    std::vector<Format> formats_;
    v4l2_pix_format current_;
    // Keyed by selection target; filled once from the description, and never changed after that.
    std::map<uint32_t, v4l2_rect> selection_;
    uint32_t max_buffers_, buffer_length_;
    std::vector<Buffer> buffers_;
    // The indices of queued buffers, in QBUF order; DQBUF fills the oldest one first.
    std::deque<uint32_t> queue_;
    bool streaming_ = false;
    bool hung_up_ = false;  // as a device the driver unregistered
    int memfd_ = -1;
    uint8_t* shadow_ = nullptr;
    size_t shadow_size_ = 0;
    // Frames from fk_v4l2_push_frame that are waiting for a DQBUF.
    std::deque<Frame> pending_;
    bool auto_frames_ = false;
    std::chrono::microseconds period_{0};
    // When the next automatic frame is due; only meaningful while auto_frames_ is set.
    Clock::time_point next_auto_{};
    std::vector<uint8_t> frame_data_;
    std::optional<uint32_t> bytesused_override_, index_override_;
    uint32_t sequence_ = 0;
    bool fixed_rate_ = false;
    // With no framerate described, G_PARM reports 1/30 until an S_PARM changes it.
    uint32_t rate_num_ = 1, rate_den_ = 30;
    std::optional<V4l2Controls> controls_;  // made last, from the description's controls and event types
};

}  // namespace

std::shared_ptr<Device> make_v4l2_capture(const json& description) {
    return std::make_shared<V4l2Capture>(description);
}

}  // namespace fake_kernel
