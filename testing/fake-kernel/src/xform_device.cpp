// A stage of the transform core: an output node that takes a whole map as one frame and a
// readback node that gives back the map the core holds, both over one stage object. Each
// node's queue behaves as a vb2 queue of one buffer: an owner file, USERPTR or MMAP memory,
// "memory in use" while mapped, and read()/write() as the file I/O emulation. A USERPTR
// buffer the node holds is memory its DMA engine reaches, on every call on the node.

#include "registry.hpp"
#include "v4l2_common.hpp"

#include <linux/videodev2.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace fake_kernel {

namespace {

// Role fixes a node's direction: an output node takes maps through write() or QBUF, and a readback
// node gives the held map back through read() or a filled buffer.
enum class Role { output, readback };

class XformNode;

// What the core holds and what tests change of it; both nodes share it.
struct Stage {
    // width, height and element_size set map_size(), the only map length the core takes; fourcc is
    // what ENUM_FMT and the format calls report for both nodes.
    uint32_t width = 0, height = 0, element_size = 1, fourcc = V4L2_PIX_FMT_GREY;
    // An empty optional means the core holds no map: readback read() returns 0, and a queued
    // readback buffer completes with the ERROR flag.
    std::optional<std::vector<uint8_t>> map;
    // While false, poll reports no events on either node, and read() or write() return -EAGAIN
    // once any zero_io count is spent.
    bool ready = true;
    // Each counter is a number of coming calls to fail, spent one per use: zero_io makes
    // read()/write() return 0, dqbuf_eagain makes DQBUF return -EAGAIN, and refuse makes consume()
    // turn down the next map.
    unsigned zero_io = 0, dqbuf_eagain = 0, refuse = 0;
    // Either may be gone while the other still has open files.
    XformNode* output = nullptr;
    XformNode* readback = nullptr;

    // Widening width to size_t before multiplying keeps the product from wrapping at 32 bits:
    // 65536 x 65536 x 1 gives 4294967296, not 0.
    size_t map_size() const { return size_t{width} * height * element_size; }
};

// A JSON null resets an override to "use the default"; any other value goes through number() and
// is cast to 32 bits.
std::optional<uint32_t> optional_number(const json& v) {
    if (v.is_null()) return std::nullopt;
    return static_cast<uint32_t>(number(v));
}

// One node's description (and update) members.
struct NodeConfig {
    // Each node starts from default_config() and is then changed by apply().
    uint32_t capabilities = 0, device_caps = 0;
    bool userptr = true, mmap = true;
    std::optional<uint32_t> bytesperline, sizeimage, buffer_length, chunk;
    std::vector<uint8_t> driver, card, bus_info;

    // Only keys present in d change anything, so the same call serves both construction and later
    // updates.
    void apply(const json& d) {
        if (d.contains("capabilities")) {
            // Setting capabilities also derives device_caps by clearing the DEVICE_CAPS bit; a
            // device_caps key in the same object is applied after this and wins.
            capabilities = static_cast<uint32_t>(number(d.at("capabilities")));
            device_caps = capabilities & ~V4L2_CAP_DEVICE_CAPS;
        }
        if (d.contains("device_caps")) device_caps = static_cast<uint32_t>(number(d.at("device_caps")));
        // A memory list replaces both flags: an empty list turns both off, and a name other than
        // userptr or mmap throws std::runtime_error.
        if (d.contains("memory")) {
            userptr = mmap = false;
            for (const auto& m : d.at("memory")) {
                const auto name = m.get<std::string>();
                if (name == "userptr")
                    userptr = true;
                else if (name == "mmap")
                    mmap = true;
                else
                    throw std::runtime_error("unknown memory " + name);
            }
        }
        // An absent key leaves the member alone, while a null value clears the override.
        auto override_of = [&](const char* key, std::optional<uint32_t>& member) {
            if (d.contains(key)) member = optional_number(d.at(key));
        };
        override_of("bytesperline", bytesperline);
        override_of("sizeimage", sizeimage);
        override_of("buffer_length", buffer_length);
        override_of("chunk", chunk);
        // The presence of either the plain key or its _hex form makes text_field() replace the
        // whole field.
        if (d.contains("driver") || d.contains("driver_hex")) driver = text_field(d, "driver");
        if (d.contains("card") || d.contains("card_hex")) card = text_field(d, "card");
        if (d.contains("bus_info") || d.contains("bus_info_hex")) bus_info = text_field(d, "bus_info");
    }
};

NodeConfig default_config(Role role) {
    NodeConfig c;
    // The output node advertises VIDEO_OUTPUT and the readback node VIDEO_CAPTURE; both advertise
    // streaming and read/write, so by default both I/O paths are open.
    c.capabilities = (role == Role::output ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING |
                     V4L2_CAP_READWRITE | V4L2_CAP_DEVICE_CAPS;
    c.device_caps = c.capabilities & ~V4L2_CAP_DEVICE_CAPS;
    const std::string card = role == Role::output ? "fake transform" : "fake transform readback";
    c.driver = {'f', 'a', 'k', 'e'};
    c.card.assign(card.begin(), card.end());
    const std::string bus = "platform:fake";
    c.bus_info.assign(bus.begin(), bus.end());
    return c;
}

// Any other memory type gives nullptr, which node_state() turns into JSON null.
const char* memory_name(uint32_t memory) {
    switch (memory) {
        case V4L2_MEMORY_USERPTR: return "userptr";
        case V4L2_MEMORY_MMAP: return "mmap";
        default: return nullptr;
    }
}

// One video node over the shared Stage. It keeps its own single-buffer queue, owner, streaming
// flag and per-file I/O progress, while the map and the fault counters live in the Stage both
// nodes see.
class XformNode final : public Device {
public:
    // Registering in the stage slot for this role replaces whatever node held that slot before.
    XformNode(std::string path, Role role, std::shared_ptr<Stage> stage, const json& d)
        : Device(std::move(path)), role_(role), stage_(std::move(stage)), config_(default_config(role)) {
        config_.apply(d);
        (role_ == Role::output ? stage_->output : stage_->readback) = this;
    }
    ~XformNode() override {
        free_buffers();
        auto& self = role_ == Role::output ? stage_->output : stage_->readback;
        if (self == this) self = nullptr;
    }

    std::string ioctl_name(unsigned long request) const override { return v4l2_ioctl_name(request); }

    // dma_touch() runs first so that every ioctl counts as a DMA access. The format calls are
    // answered before the STREAMING check, so they work on a node without streaming I/O.
    long ioctl(OpenFile& file, unsigned long request, void* arg, CallDetail& detail) override {
        dma_touch();
        switch (request) {
            case VIDIOC_QUERYCAP: return querycap(static_cast<v4l2_capability*>(arg));
            case VIDIOC_ENUM_FMT: return enum_fmt(static_cast<v4l2_fmtdesc*>(arg), detail);
            case VIDIOC_G_FMT:
            case VIDIOC_S_FMT:
            case VIDIOC_TRY_FMT: return g_fmt(static_cast<v4l2_format*>(arg), detail);
            default: break;
        }
        // A node without streaming I/O has no buffer requests at all.
        const bool buffer_request = request == VIDIOC_REQBUFS || request == VIDIOC_QUERYBUF || request == VIDIOC_QBUF ||
                                    request == VIDIOC_DQBUF || request == VIDIOC_STREAMON ||
                                    request == VIDIOC_STREAMOFF;
        // Any request that is neither a format call nor a buffer request gets -ENOTTY, and a
        // buffer request also gets -ENOTTY when device_caps lacks STREAMING.
        if (!buffer_request || !(config_.device_caps & V4L2_CAP_STREAMING)) return -ENOTTY;
        switch (request) {
            case VIDIOC_REQBUFS: return reqbufs(file, static_cast<v4l2_requestbuffers*>(arg), detail);
            case VIDIOC_QUERYBUF: return querybuf(static_cast<v4l2_buffer*>(arg), detail);
            case VIDIOC_QBUF: return qbuf(file, static_cast<v4l2_buffer*>(arg), detail);
            case VIDIOC_DQBUF: return dqbuf(file, static_cast<v4l2_buffer*>(arg), detail);
            case VIDIOC_STREAMON: return stream(file, static_cast<int*>(arg), true, detail);
            // The filter above means only STREAMOFF reaches this default.
            default: return stream(file, static_cast<int*>(arg), false, detail);
        }
    }

    // An mmap is backed by the buffer's memfd, and only at offset 0 for up to the page-rounded
    // buffer length. With no MMAP allocation memfd_ is -1, and the mapping fails with -EINVAL.
    long map_source(size_t length, off_t offset, int& fd, off_t& real_offset) override {
        dma_touch();
        if (memfd_ < 0 || offset != 0 || length > aligned_length()) return -EINVAL;
        fd = memfd_;
        real_offset = 0;
        return 0;
    }

    void closed(OpenFile& file) override {
        dma_touch();
        // Dropping the file's partial write and read cursor means a file opened later starts from
        // an empty frame and offset 0.
        written_.erase(file.id);
        read_at_.erase(file.id);
        // The owner's release ends streaming and frees the queue, as vb2_fop_release.
        if (owner_ == file.id) {
            streaming_ = false;
            free_buffers();
            notify(*this);
        }
    }

    // Each open file has its own cursor into the held map. The cursor is not rewound when the map
    // changes, so once it reaches the end of the map, read() returns 0 until a longer map arrives.
    ssize_t read(OpenFile& file, void* buf, size_t count, int /*flags*/) override {
        dma_touch();
        if (role_ != Role::readback) return -EINVAL;
        // file_io_check() returns 0 (from zero_io) or a negative errno, and that value is passed
        // back as the result of read().
        if (long r = file_io_check(file); r <= 0) return r;
        size_t& at = read_at_[file.id];
        const auto& map = stage_->map;
        if (!map || at >= map->size()) return 0;
        // Example: with a 10-byte map, a chunk of 4 and a count of 100, successive reads return 4,
        // 4 and 2 bytes, then 0.
        const size_t n = std::min({count, map->size() - at, chunk()});
        std::memcpy(buf, map->data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(OpenFile& file, const void* buf, size_t count) override {
        dma_touch();
        if (role_ != Role::output) return -EINVAL;
        if (long r = file_io_check(file); r <= 0) return r;
        // Bytes gather per file until exactly map_size() of them are pending. Example: with
        // map_size 6 and a chunk of 4, a 10-byte write returns 4, and the next returns 2, which
        // completes and consumes the frame.
        auto& pending = written_[file.id];
        const size_t want = stage_->map_size();
        const size_t n = std::min({count, want - pending.size(), chunk()});
        const auto* p = static_cast<const uint8_t*>(buf);
        pending.insert(pending.end(), p, p + n);
        // The n > 0 test keeps a zero-length write from handing a frame to the core; the frame is
        // consumed only on the write that completes it.
        if (n > 0 && pending.size() == want) {
            // A refused map written so is lost without a word, as no buffer reports it.
            consume(pending);
            pending.clear();
        }
        return static_cast<ssize_t>(n);
    }

    short ready_events(const OpenFile& /*file*/, short requested) override {
        dma_touch();
        // Only this node's direction bits are ever reported: write bits for output, read bits for
        // readback.
        const short mine = role_ == Role::output ? POLLOUT | POLLWRNORM : POLLIN | POLLRDNORM;
        if (!(requested & mine) || !stage_->ready) return 0;
        // With no buffers allocated, the node is ready for file I/O if it has READWRITE. Allocated
        // but not streaming gives POLLERR, as a vb2 queue does.
        if (!allocated_) return config_.device_caps & V4L2_CAP_READWRITE ? mine : POLLERR;
        if (!streaming_) return POLLERR;
        if (state_ == Buf::done) return mine;
        // A free output buffer can take the next map.
        if (role_ == Role::output && state_ == Buf::dequeued) return mine;
        // A queued buffer waiting on the core, or a dequeued readback buffer, reports nothing.
        return 0;
    }

    // Stage-wide fields come first, and this node's own state is merged at the top level. Each
    // live node's state is also added under its role key, so a snapshot from either node shows
    // both.
    json state() const override {
        json out = {{"map_hex", stage_->map ? json(bytes_to_hex(*stage_->map)) : json(nullptr)},
                    {"ready", stage_->ready},
                    {"zero_io", stage_->zero_io},
                    {"dqbuf_eagain", stage_->dqbuf_eagain},
                    {"refuse", stage_->refuse}};
        out.update(node_state());
        if (stage_->output) out["output"] = stage_->output->node_state();
        if (stage_->readback) out["readback"] = stage_->readback->node_state();
        return out;
    }

    // Stage fields change first, then top-level config keys go to this node, then "output" and
    // "readback" objects go to those nodes. The earlier changes already hold when a role key names
    // a node that is gone and -ENOENT is returned.
    int update(const json& change) override {
        if (change.contains("map_hex")) {
            const json& m = change.at("map_hex");
            if (m.is_null())
                stage_->map.reset();
            else
                stage_->map = hex_to_bytes(m.get<std::string>());
        }
        if (change.contains("ready")) stage_->ready = change.at("ready").get<bool>();
        if (change.contains("zero_io")) stage_->zero_io = static_cast<unsigned>(number(change.at("zero_io")));
        if (change.contains("dqbuf_eagain"))
            stage_->dqbuf_eagain = static_cast<unsigned>(number(change.at("dqbuf_eagain")));
        if (change.contains("refuse")) stage_->refuse = static_cast<unsigned>(number(change.at("refuse")));
        config_.apply(change);
        for (auto [key, node] : {std::pair{"output", stage_->output}, std::pair{"readback", stage_->readback}}) {
            if (!change.contains(key)) continue;
            if (!node) return -ENOENT;
            node->config_.apply(change.at(key));
        }
        // Both nodes are notified, since stage fields such as map and ready affect what either one
        // reports.
        notify_stage();
        return 0;
    }

private:
    enum class Buf { dequeued, queued, done };

    uint32_t type() const { return role_ == Role::output ? V4L2_BUF_TYPE_VIDEO_OUTPUT : V4L2_BUF_TYPE_VIDEO_CAPTURE; }
    // An absent or zero chunk means no per-call limit on read() or write().
    size_t chunk() const { return config_.chunk && *config_.chunk > 0 ? *config_.chunk : SIZE_MAX; }
    // With no owner, any open file may use the queue; once REQBUFS sets one, every other file gets
    // -EBUSY.
    bool busy(const OpenFile& file) const { return owner_ && *owner_ != file.id; }
    bool offered(uint32_t memory) const {
        return (memory == V4L2_MEMORY_USERPTR && config_.userptr) || (memory == V4L2_MEMORY_MMAP && config_.mmap);
    }
    // mapped() counts the registry's live mappings of this node; only MMAP buffers can have any.
    size_t mapped() const { return registry().mappings_of(*this); }

    // What one buffer must hold, and what QUERYBUF says an MMAP buffer has.
    uint32_t image_size() const { return config_.sizeimage.value_or(static_cast<uint32_t>(stage_->map_size())); }
    // With no override, the buffer length equals image_size(), which itself defaults to
    // map_size().
    uint32_t buffer_length() const { return config_.buffer_length.value_or(image_size()); }
    size_t aligned_length() const {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // The length is rounded up to whole pages, and a zero length still gets one page. Example:
        // with 4096-byte pages, 5000 becomes 8192, and 0 becomes 4096.
        return (std::max<size_t>(buffer_length(), 1) + page - 1) / page * page;
    }

    void notify_stage() {
        if (stage_->output) notify(*stage_->output);
        if (stage_->readback) notify(*stage_->readback);
    }

    // read() and write(): 1 to go on, else what the call returns.
    long file_io_check(const OpenFile& file) {
        // Checks run in this order: READWRITE capability, ownership, streaming allocation, then
        // zero_io, then ready. A pending zero_io is therefore spent and returned as 0 even while
        // the stage is not ready.
        if (!(config_.device_caps & V4L2_CAP_READWRITE)) return -EINVAL;
        // The queue is another file's, or in use for streaming I/O.
        if (busy(file) || allocated_) return -EBUSY;
        if (stage_->zero_io > 0) {
            --stage_->zero_io;
            return 0;
        }
        if (!stage_->ready) return -EAGAIN;
        return 1;
    }

    // The core takes a map: whole, it becomes the one held; refused or of another size, the
    // held map stays. True when taken.
    bool consume(const std::vector<uint8_t>& data) {
        if (stage_->refuse > 0) {
            --stage_->refuse;
            return false;
        }
        if (data.size() != stage_->map_size()) return false;
        stage_->map = data;
        notify_stage();
        return true;
    }

    // memory_ keeps the last type after buffers are freed, so memory is reported only while
    // allocated_ is true.
    json node_state() const {
        const json format = {{"width", format_width()},
                             {"height", format_height()},
                             {"bytesperline", format_bytesperline()},
                             {"sizeimage", format_sizeimage()},
                             {"pixelformat", stage_->fourcc}};
        const char* memory = allocated_ ? memory_name(memory_) : nullptr;
        return {{"streaming", streaming_},
                {"buffers", allocated_ ? 1 : 0},
                {"mapped", mapped()},
                {"queued", state_ == Buf::queued ? 1 : 0},
                {"done", state_ == Buf::done ? 1 : 0},
                {"memory", memory ? json(memory) : json(nullptr)},
                {"format", format}};
    }

    // The readback node has no format until the core holds a map.
    bool has_format() const { return role_ == Role::output || stage_->map; }
    uint32_t format_width() const { return has_format() ? stage_->width : 0; }
    // A bytesperline override applies even on a readback node that has no format yet.
    uint32_t format_bytesperline() const {
        return config_.bytesperline.value_or(has_format() ? stage_->width * stage_->element_size : 0);
    }
    uint32_t format_height() const {
        if (role_ == Role::output) return stage_->height;
        const size_t line = size_t{stage_->width} * stage_->element_size;
        // The readback height is the held map's length divided by one line, with any remainder
        // dropped. Example: width 4 and element_size 2 give 8-byte lines, so a 20-byte map reports
        // a height of 2. A zero line width gives 0 and avoids dividing by zero.
        return stage_->map && line ? static_cast<uint32_t>(stage_->map->size() / line) : 0;
    }
    uint32_t format_sizeimage() const {
        // A sizeimage override wins for both roles, even when it disagrees with map_size().
        if (config_.sizeimage) return *config_.sizeimage;
        if (role_ == Role::output) return static_cast<uint32_t>(stage_->map_size());
        return stage_->map ? static_cast<uint32_t>(stage_->map->size()) : 0;
    }

    long querycap(v4l2_capability* cap) const {
        // Zeroing first leaves reserved fields and unused name bytes at 0.
        std::memset(cap, 0, sizeof *cap);
        copy_field(cap->driver, config_.driver);
        copy_field(cap->card, config_.card);
        copy_field(cap->bus_info, config_.bus_info);
        cap->version = 0x060100;
        cap->capabilities = config_.capabilities;
        cap->device_caps = config_.device_caps;
        return 0;
    }

    long enum_fmt(v4l2_fmtdesc* f, CallDetail& detail) const {
        detail.fields = {{"type", f->type}, {"index", f->index}};
        // Only index 0 of this node's own buffer type exists, so enumeration ends after a single
        // format.
        if (f->type != type() || f->index != 0) return -EINVAL;
        f->pixelformat = stage_->fourcc;
        f->flags = 0;
        std::memset(f->description, 0, sizeof f->description);
        return 0;
    }

    // G_FMT; S_FMT and TRY_FMT answer the same fixed format.
    long g_fmt(v4l2_format* f, CallDetail& detail) const {
        detail.fields = {{"type", f->type}};
        if (f->type != type()) return -EINVAL;
        // The caller's requested width, height and pixel format are ignored, and the whole union
        // is overwritten with the node's one format.
        std::memset(&f->fmt, 0, sizeof f->fmt);
        v4l2_pix_format& p = f->fmt.pix;
        p.width = format_width();
        p.height = format_height();
        p.pixelformat = stage_->fourcc;
        p.field = V4L2_FIELD_NONE;
        p.bytesperline = format_bytesperline();
        p.sizeimage = format_sizeimage();
        p.colorspace = V4L2_COLORSPACE_RAW;
        detail.fields["width"] = p.width;
        detail.fields["height"] = p.height;
        detail.fields["sizeimage"] = p.sizeimage;
        return 0;
    }

    // A USERPTR buffer queued or completed and not yet dequeued is the driver's: its DMA engine
    // may still reach the memory, and does so on each call on the node, as a real access of
    // every byte (an output buffer read, a readback buffer written with the bytes it holds, so
    // that memory still owned shows no change). Memory freed meanwhile is a fault a sanitizer
    // reports, or a crash when its pages are gone.
    void dma_touch() const {
        // Nothing is touched unless a USERPTR buffer with a non-null pointer is queued or done.
        // MMAP memory and a dequeued buffer are never reached.
        if (!allocated_ || memory_ != V4L2_MEMORY_USERPTR || state_ == Buf::dequeued || !userptr_) return;
        auto* memory = reinterpret_cast<uint8_t*>(userptr_);
        uint8_t bounce[4096];
        // The user length is walked in 4096-byte pieces, so every byte is read once, and on
        // readback written back with the same value.
        for (size_t at = 0; at < user_length_; at += sizeof bounce) {
            const size_t n = std::min(sizeof bounce, user_length_ - at);
            std::memcpy(bounce, memory + at, n);
            if (role_ == Role::readback) std::memcpy(memory + at, bounce, n);
            // The copies are the access: the compiler must not drop them.
            asm volatile("" : : "r"(bounce) : "memory");
        }
    }

    // free_buffers() releases ownership too, so any file may call REQBUFS next. streaming_ is left
    // as it is: closed() clears it first, and reqbufs() refuses while streaming.
    void free_buffers() {
        if (memfd_ >= 0) ::close(memfd_);
        memfd_ = -1;
        allocated_ = false;
        state_ = Buf::dequeued;
        owner_.reset();
    }

    long reqbufs(OpenFile& file, v4l2_requestbuffers* r, CallDetail& detail) {
        detail.fields = {{"type", r->type}, {"memory", r->memory}, {"count", r->count}};
        if (r->type != type() || !offered(r->memory)) return -EINVAL;
        // REQBUFS checks the type and the memory offered, then ownership and streaming, then live
        // mappings, all before anything is freed.
        if (busy(file) || streaming_) return -EBUSY;
        // Freeing or reallocating buffers that are still mapped: "memory in use".
        if (allocated_ && memory_ == V4L2_MEMORY_MMAP && mapped() > 0) return -EBUSY;
        free_buffers();
        // A count of 0 only frees the queue and releases ownership. Any positive count grants
        // exactly one buffer, so a request for 4 returns a count of 1.
        if (r->count > 0) {
            if (r->memory == V4L2_MEMORY_MMAP) {
                memfd_ = memfd_create("fake-xform", MFD_CLOEXEC);
                // The memfd is sized to the page-rounded length when it is allocated; a failure
                // undoes the partial allocation and returns -ENOMEM.
                if (memfd_ < 0 || ftruncate(memfd_, static_cast<off_t>(aligned_length())) != 0) {
                    free_buffers();
                    return -ENOMEM;
                }
            }
            allocated_ = true;
            memory_ = r->memory;
            owner_ = file.id;
            r->count = 1;
        }
        // The supported memory types are reported on every successful REQBUFS, including a count
        // of 0.
        r->capabilities =
            (config_.mmap ? V4L2_BUF_CAP_SUPPORTS_MMAP : 0) | (config_.userptr ? V4L2_BUF_CAP_SUPPORTS_USERPTR : 0);
        detail.fields["granted"] = r->count;
        notify(*this);
        return 0;
    }

    // The buffer as QUERYBUF and DQBUF give it.
    void describe(v4l2_buffer* b) const {
        // There is only one buffer, so the index and MMAP offset are always 0. A USERPTR buffer
        // reports the pointer and length from its last QBUF, and flags_ adds ERROR when the core
        // refused the buffer.
        b->index = 0;
        b->type = type();
        b->memory = memory_;
        b->field = V4L2_FIELD_NONE;
        b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | flags_;
        if (state_ == Buf::queued) b->flags |= V4L2_BUF_FLAG_QUEUED;
        if (state_ == Buf::done) b->flags |= V4L2_BUF_FLAG_DONE;
        if (memory_ == V4L2_MEMORY_MMAP) {
            if (mapped() > 0) b->flags |= V4L2_BUF_FLAG_MAPPED;
            b->length = buffer_length();
            b->m.offset = 0;
        } else {
            b->length = user_length_;
            b->m.userptr = userptr_;
        }
        b->bytesused = bytesused_;
        b->sequence = sequence_;
    }

    void log_buffer(const v4l2_buffer* b, CallDetail& detail) const {
        detail.fields["bytesused"] = b->bytesused;
        detail.fields["length"] = b->length;
        detail.fields["flags"] = b->flags;
    }

    long querybuf(v4l2_buffer* b, CallDetail& detail) {
        detail.fields = {{"type", b->type}, {"index", b->index}};
        if (b->type != type() || !allocated_ || b->index != 0) return -EINVAL;
        describe(b);
        log_buffer(b, detail);
        return 0;
    }

    long qbuf(OpenFile& file, v4l2_buffer* b, CallDetail& detail) {
        detail.fields = {{"type", b->type},
                         {"memory", b->memory},
                         {"index", b->index},
                         {"bytesused", b->bytesused},
                         {"length", b->length}};
        if (b->type != type()) return -EINVAL;
        if (busy(file)) return -EBUSY;
        // Only the owner may queue, and only the single dequeued buffer of the allocated memory
        // type.
        if (!allocated_ || b->memory != memory_ || b->index != 0 || state_ != Buf::dequeued) return -EINVAL;
        size_t length = buffer_length();
        if (memory_ == V4L2_MEMORY_USERPTR) {
            // A USERPTR buffer must hold at least image_size() bytes, and the caller's length then
            // becomes the buffer's length.
            if (b->length < image_size()) return -EINVAL;
            if (b->m.userptr == 0) return -EFAULT;
            length = b->length;
        }
        if (role_ == Role::output) {
            // As vb2 for an output buffer: bytesused 0 means the whole buffer.
            const size_t used = b->bytesused ? b->bytesused : length;
            if (used > length) return -EINVAL;
            data_.resize(used);
            // The output bytes are copied when the buffer is queued, so the map processed later is
            // the content at QBUF time.
            if (memory_ == V4L2_MEMORY_USERPTR) {
                if (used) std::memcpy(data_.data(), reinterpret_cast<const void*>(b->m.userptr), used);
            } else if (used && pread(memfd_, data_.data(), used, 0) != static_cast<ssize_t>(used)) {
                return -EIO;
            }
        }
        // For MMAP these stay 0, which keeps dma_touch() away from a stale user pointer.
        userptr_ = memory_ == V4L2_MEMORY_USERPTR ? b->m.userptr : 0;
        user_length_ = memory_ == V4L2_MEMORY_USERPTR ? b->length : 0;
        state_ = Buf::queued;
        flags_ = 0;
        // A readback buffer reports 0 bytes used until process() fills it.
        bytesused_ = role_ == Role::output ? static_cast<uint32_t>(data_.size()) : 0;
        // While streaming, the buffer meets the core at once; otherwise it waits for STREAMON.
        process();
        describe(b);
        log_buffer(b, detail);
        return 0;
    }

    // A queued buffer meets the core while streaming: an output map is taken or refused, a
    // readback buffer is filled with the held map (an error when none is held).
    void process() {
        if (!streaming_ || state_ != Buf::queued) return;
        if (role_ == Role::output) {
            if (!consume(data_)) flags_ = V4L2_BUF_FLAG_ERROR;
        } else if (!stage_->map) {
            flags_ = V4L2_BUF_FLAG_ERROR;
            bytesused_ = 0;
        } else {
            const auto& map = *stage_->map;
            // The readback copy is cut to the buffer's room. Example: a 10-byte map into a 6-byte
            // USERPTR buffer gives bytesused 6. MMAP data goes to the memfd at offset 0, where a
            // mapping sees it.
            const size_t room = memory_ == V4L2_MEMORY_USERPTR ? user_length_ : buffer_length();
            const size_t n = std::min(map.size(), room);
            if (memory_ == V4L2_MEMORY_USERPTR) {
                if (n) std::memcpy(reinterpret_cast<void*>(userptr_), map.data(), n);
            } else if (n && pwrite(memfd_, map.data(), n, 0) != static_cast<ssize_t>(n)) {
                flags_ = V4L2_BUF_FLAG_ERROR;
            }
            bytesused_ = static_cast<uint32_t>(n);
        }
        // The buffer is done even on error; the ERROR flag shows up at DQBUF.
        state_ = Buf::done;
        notify(*this);
    }

    long dqbuf(OpenFile& file, v4l2_buffer* b, CallDetail& detail) {
        detail.fields = {{"type", b->type}, {"memory", b->memory}};
        if (b->type != type()) return -EINVAL;
        // The checks run in order: type, ownership, streaming. An injected dqbuf_eagain is spent
        // even when a buffer is ready.
        if (busy(file)) return -EBUSY;
        if (!streaming_) return -EINVAL;
        if (stage_->dqbuf_eagain > 0) {
            --stage_->dqbuf_eagain;
            return -EAGAIN;
        }
        if (state_ != Buf::done) {
            // would_block records that a blocking file would have waited here; a non-blocking file
            // gets a plain -EAGAIN.
            detail.would_block = !(file.flags & O_NONBLOCK);
            return -EAGAIN;
        }
        state_ = Buf::dequeued;
        // Zeroing first leaves every field that describe() does not set at 0. The timestamp is
        // taken from CLOCK_MONOTONIC, in line with the TIMESTAMP_MONOTONIC flag.
        std::memset(b, 0, sizeof *b);
        describe(b);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        b->timestamp.tv_sec = now.tv_sec;
        b->timestamp.tv_usec = now.tv_nsec / 1000;
        // The counter is raised after describe(), so the first dequeued buffer carries sequence 0.
        // Nothing here resets it.
        ++sequence_;
        detail.fields["index"] = b->index;
        log_buffer(b, detail);
        notify(*this);
        return 0;
    }

    long stream(OpenFile& file, int* t, bool on, CallDetail& detail) {
        detail.fields = {{"type", *t}};
        if (static_cast<uint32_t>(*t) != type()) return -EINVAL;
        if (busy(file)) return -EBUSY;
        if (on) {
            // STREAMON needs an allocated buffer, and it processes a buffer that was queued before
            // streaming began. Repeating STREAMON only calls process() again, which does nothing
            // unless a buffer is queued.
            if (!allocated_) return -EINVAL;
            streaming_ = true;
            process();
        } else {
            // Queued and done buffers come back to the caller, dequeued.
            streaming_ = false;
            // flags_ and bytesused_ are left as they are until the next QBUF resets them.
            state_ = Buf::dequeued;
        }
        notify(*this);
        return 0;
    }

    Role role_;
    std::shared_ptr<Stage> stage_;
    NodeConfig config_;
    std::optional<uint64_t> owner_;  // the open file whose REQBUFS allocated the queue
    bool allocated_ = false;
    // This keeps the last allocated type after free_buffers(); allocated_ says whether it is
    // current.
    uint32_t memory_ = 0;
    bool streaming_ = false;
    // The single buffer moves dequeued, then queued by QBUF, then done in process(), then dequeued
    // by DQBUF or STREAMOFF.
    Buf state_ = Buf::dequeued;
    uint32_t flags_ = 0;  // ERROR once the core refused the buffer
    uint32_t bytesused_ = 0;
    uint32_t sequence_ = 0;
    // The pointer and length come from the last USERPTR QBUF, and they are the memory dma_touch()
    // reaches.
    unsigned long userptr_ = 0;
    uint32_t user_length_ = 0;
    std::vector<uint8_t> data_;  // an output buffer's bytes, as queued
    // -1 whenever no MMAP buffer is allocated.
    int memfd_ = -1;
    std::map<uint64_t, std::vector<uint8_t>> written_;  // by open file: a map not yet whole
    std::map<uint64_t, size_t> read_at_;                // by open file
};

}  // namespace

// width, height and path are required, since d.at() throws when one is missing. Both nodes share
// one Stage, and the readback node exists only when readback_path is given. The output node is
// always first in the returned list, and each node's overrides come from its "output" or
// "readback" object.
std::vector<std::shared_ptr<Device>> make_xform(const json& d) {
    auto stage = std::make_shared<Stage>();
    stage->width = static_cast<uint32_t>(number(d.at("width")));
    stage->height = static_cast<uint32_t>(number(d.at("height")));
    stage->element_size = static_cast<uint32_t>(number(d.value("element_size", json(1))));
    // fourcc_of() is used when either key is present; otherwise the format is GREY.
    stage->fourcc = d.contains("fourcc") || d.contains("code") ? fourcc_of(d) : V4L2_PIX_FMT_GREY;
    if (d.contains("map_hex") && !d.at("map_hex").is_null())
        stage->map = hex_to_bytes(d.at("map_hex").get<std::string>());
    std::vector<std::shared_ptr<Device>> nodes;
    nodes.push_back(std::make_shared<XformNode>(d.at("path").get<std::string>(), Role::output, stage,
                                                d.value("output", json::object())));
    if (d.contains("readback_path"))
        nodes.push_back(std::make_shared<XformNode>(d.at("readback_path").get<std::string>(), Role::readback, stage,
                                                    d.value("readback", json::object())));
    return nodes;
}

}  // namespace fake_kernel
