// A V4L2 video-capture node with mmap streaming and extended controls.

#include "registry.hpp"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>

namespace fake_kernel {

namespace {

uint64_t number(const json& v) {
    if (v.is_string()) return std::stoull(v.get<std::string>(), nullptr, 0);
    if (v.is_number_integer() && v.get<int64_t>() < 0) return static_cast<uint64_t>(v.get<int64_t>());
    return v.get<uint64_t>();
}
int64_t signed_number(const json& v) {
    if (v.is_string()) return std::stoll(v.get<std::string>(), nullptr, 0);
    return v.get<int64_t>();
}

// A text field is given as "key" (UTF-8) or "key_hex" (raw bytes).
std::vector<uint8_t> text_field(const json& d, const std::string& key, const std::string& fallback = {}) {
    if (d.contains(key + "_hex")) return hex_to_bytes(d.at(key + "_hex").get<std::string>());
    const std::string s = d.value(key, fallback);
    return {s.begin(), s.end()};
}

void copy_bytes(void* dst, size_t n, const std::vector<uint8_t>& src) {
    std::memset(dst, 0, n);
    std::memcpy(dst, src.data(), std::min(n, src.size()));
}

template <size_t N>
void copy_field(uint8_t (&dst)[N], const std::vector<uint8_t>& src) {
    std::memset(dst, 0, N);
    std::memcpy(dst, src.data(), std::min(N, src.size()));
}
template <size_t N>
void copy_field(char (&dst)[N], const std::vector<uint8_t>& src) {
    std::memset(dst, 0, N);
    std::memcpy(dst, src.data(), std::min(N, src.size()));
}

uint32_t fourcc_of(const json& f) {
    if (f.contains("code")) return static_cast<uint32_t>(number(f.at("code")));
    std::string s = f.at("fourcc").get<std::string>();
    s.resize(4, ' ');
    uint32_t code = v4l2_fourcc(s[0], s[1], s[2], s[3]);
    if (f.value("big_endian", false)) code |= 1u << 31;
    return code;
}

struct Format {
    uint32_t pixelformat;
    std::vector<uint8_t> description;
};

struct MenuItem {
    std::vector<uint8_t> name;
    int64_t value = 0;
};

struct Control {
    uint32_t id;
    uint32_t type;
    std::vector<uint8_t> name;
    int64_t minimum = 0, maximum = 0, default_value = 0;
    uint64_t step = 1;
    uint32_t flags = 0, elem_size = 4, elems = 1, nr_of_dims = 0;
    uint32_t dims[V4L2_CTRL_MAX_DIMS] = {};
    int64_t value = 0;
    std::vector<uint8_t> payload;
    std::map<uint32_t, MenuItem> menu;
    std::map<uint32_t, int> menu_errno;
    bool clamp = true;

    bool has_payload() const { return flags & V4L2_CTRL_FLAG_HAS_PAYLOAD; }
    bool is_menu() const { return type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU; }
};

Control parse_control(const json& c) {
    Control ctl;
    ctl.id = static_cast<uint32_t>(number(c.at("id")));
    ctl.type = static_cast<uint32_t>(number(c.at("type")));
    ctl.name = text_field(c, "name");
    ctl.minimum = signed_number(c.value("min", json(0)));
    ctl.maximum = signed_number(c.value("max", json(0)));
    ctl.step = number(c.value("step", json(1)));
    ctl.default_value = signed_number(c.value("default", json(0)));
    ctl.flags = static_cast<uint32_t>(number(c.value("flags", json(0))));
    ctl.elem_size = static_cast<uint32_t>(number(c.value("elem_size", json(ctl.type == V4L2_CTRL_TYPE_INTEGER64 ? 8 : 4))));
    ctl.elems = static_cast<uint32_t>(number(c.value("elems", json(1))));
    if (c.contains("dims")) {
        for (const auto& d : c.at("dims")) {
            if (ctl.nr_of_dims < V4L2_CTRL_MAX_DIMS) ctl.dims[ctl.nr_of_dims] = static_cast<uint32_t>(number(d));
            ++ctl.nr_of_dims;
        }
        ctl.nr_of_dims = std::min<uint32_t>(ctl.nr_of_dims, V4L2_CTRL_MAX_DIMS);
    }
    ctl.value = signed_number(c.value("value", json(ctl.default_value)));
    if (c.contains("payload") || c.contains("payload_hex")) {
        ctl.payload = text_field(c, "payload");
        ctl.payload.resize(static_cast<size_t>(ctl.elem_size) * ctl.elems, 0);
    } else if (ctl.has_payload()) {
        ctl.payload.assign(static_cast<size_t>(ctl.elem_size) * ctl.elems, 0);
    }
    if (c.contains("menu")) {
        for (const auto& item : c.at("menu")) {
            MenuItem mi;
            mi.name = text_field(item, "name");
            mi.value = signed_number(item.value("value", json(0)));
            ctl.menu[static_cast<uint32_t>(number(item.at("index")))] = mi;
        }
    }
    if (c.contains("menu_errno"))
        for (const auto& [index, err] : c.at("menu_errno").items())
            ctl.menu_errno[static_cast<uint32_t>(std::stoul(index))] = err.get<int>();
    ctl.clamp = c.value("clamp", true);
    return ctl;
}

struct Frame {
    std::vector<uint8_t> data;
};

class V4l2Capture final : public Device {
public:
    explicit V4l2Capture(const json& d) : Device(d.at("path").get<std::string>()) {
        capabilities_ = static_cast<uint32_t>(number(d.value("capabilities", json(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS))));
        device_caps_ = static_cast<uint32_t>(number(d.value("device_caps", json(capabilities_ & ~V4L2_CAP_DEVICE_CAPS))));
        driver_ = text_field(d, "driver", "fake");
        card_ = text_field(d, "card", "fake camera");
        bus_info_ = text_field(d, "bus_info", "platform:fake");
        for (const auto& f : d.value("formats", json::array()))
            formats_.push_back(Format{fourcc_of(f), text_field(f, "description")});
        const json buffers = d.value("buffers", json::object());
        max_buffers_ = static_cast<uint32_t>(number(buffers.value("max", json(32))));
        buffer_length_ = static_cast<uint32_t>(number(buffers.value("length", json(4096))));
        if (d.contains("frames")) configure_frames(d.at("frames"));
        const json rate = d.value("framerate", json::object());
        if (rate.contains("numerator")) {
            fixed_rate_ = true;
            rate_num_ = static_cast<uint32_t>(number(rate.at("numerator")));
            rate_den_ = static_cast<uint32_t>(number(rate.at("denominator")));
        }
        for (const auto& c : d.value("controls", json::array())) controls_.push_back(parse_control(c));
    }

    ~V4l2Capture() override { release_memory(); }

    std::string ioctl_name(unsigned long request) const override {
        switch (request) {
            case VIDIOC_QUERYCAP: return "VIDIOC_QUERYCAP";
            case VIDIOC_ENUM_FMT: return "VIDIOC_ENUM_FMT";
            case VIDIOC_REQBUFS: return "VIDIOC_REQBUFS";
            case VIDIOC_QUERYBUF: return "VIDIOC_QUERYBUF";
            case VIDIOC_QBUF: return "VIDIOC_QBUF";
            case VIDIOC_DQBUF: return "VIDIOC_DQBUF";
            case VIDIOC_STREAMON: return "VIDIOC_STREAMON";
            case VIDIOC_STREAMOFF: return "VIDIOC_STREAMOFF";
            case VIDIOC_S_PARM: return "VIDIOC_S_PARM";
            case VIDIOC_G_PARM: return "VIDIOC_G_PARM";
            case VIDIOC_QUERY_EXT_CTRL: return "VIDIOC_QUERY_EXT_CTRL";
            case VIDIOC_QUERYMENU: return "VIDIOC_QUERYMENU";
            case VIDIOC_G_EXT_CTRLS: return "VIDIOC_G_EXT_CTRLS";
            case VIDIOC_S_EXT_CTRLS: return "VIDIOC_S_EXT_CTRLS";
            default: return hex_request(request);
        }
    }

    long ioctl(unsigned long request, void* arg, CallDetail& detail) override {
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
            case VIDIOC_QUERY_EXT_CTRL: return query_ext_ctrl(static_cast<v4l2_query_ext_ctrl*>(arg), detail);
            case VIDIOC_QUERYMENU: return querymenu(static_cast<v4l2_querymenu*>(arg), detail);
            case VIDIOC_G_EXT_CTRLS: return ext_ctrls(static_cast<v4l2_ext_controls*>(arg), false, detail);
            case VIDIOC_S_EXT_CTRLS: return ext_ctrls(static_cast<v4l2_ext_controls*>(arg), true, detail);
            default: return -ENOTTY;
        }
    }

    long map_source(size_t length, off_t offset, int& fd, off_t& real_offset) override {
        if (memfd_ < 0) return -EINVAL;
        const size_t stride = aligned_length();
        if (offset < 0 || static_cast<size_t>(offset) % stride != 0) return -EINVAL;
        const size_t index = static_cast<size_t>(offset) / stride;
        if (index >= buffers_.size() || length > stride) return -EINVAL;
        fd = memfd_;
        real_offset = offset;
        return 0;
    }

    short ready_events() override {
        if (!streaming_) return POLLERR;
        return frame_ready() && !queue_.empty() ? POLLIN | POLLRDNORM : 0;
    }

    std::optional<Clock::time_point> next_wakeup() override {
        if (!streaming_ || !auto_frames_ || queue_.empty()) return std::nullopt;
        return next_auto_;
    }

    int push_frame(const void* data, size_t len) override {
        const auto* p = static_cast<const uint8_t*>(data);
        pending_.push_back(Frame{{p, p + len}});
        return 0;
    }

    json state() const override {
        json controls = json::object();
        for (const auto& c : controls_) {
            if (c.has_payload())
                controls[std::to_string(c.id)] = std::string(c.payload.begin(), c.payload.end());
            else
                controls[std::to_string(c.id)] = c.value;
        }
        size_t queued = queue_.size();
        return {{"streaming", streaming_}, {"buffers", buffers_.size()}, {"queued", queued},
                {"timeperframe", {rate_num_, rate_den_}}, {"controls", controls}, {"sequence", sequence_}};
    }

    int update(const json& change) override {
        if (change.contains("frames")) configure_frames(change.at("frames"));
        if (change.contains("controls"))
            for (const auto& [id, v] : change.at("controls").items()) {
                Control* c = find_control(static_cast<uint32_t>(std::stoul(id, nullptr, 0)));
                if (!c) return -ENOENT;
                if (v.is_string()) {
                    const std::string s = v.get<std::string>();
                    c->payload.assign(s.begin(), s.end());
                    c->payload.resize(static_cast<size_t>(c->elem_size) * c->elems, 0);
                } else {
                    c->value = v.get<int64_t>();
                }
            }
        return 0;
    }

private:
    struct Buffer {
        bool queued = false;
    };

    size_t aligned_length() const {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t len = std::max<size_t>(buffer_length_, 1);
        return (len + page - 1) / page * page;
    }

    void configure_frames(const json& f) {
        auto_frames_ = f.contains("period_us");
        if (auto_frames_) {
            period_ = std::chrono::microseconds(number(f.at("period_us")));
            next_auto_ = Clock::now() + period_;
        }
        if (f.contains("data_hex")) frame_data_ = hex_to_bytes(f.at("data_hex").get<std::string>());
        else if (f.contains("size")) frame_data_.assign(number(f.at("size")), static_cast<uint8_t>(number(f.value("fill", json(0)))));
        if (f.contains("bytesused")) bytesused_override_ = static_cast<uint32_t>(number(f.at("bytesused")));
        if (f.contains("index")) index_override_ = static_cast<uint32_t>(number(f.at("index")));
    }

    bool frame_ready() const { return !pending_.empty() || (auto_frames_ && Clock::now() >= next_auto_); }

    void release_memory() {
        if (shadow_) munmap(shadow_, shadow_size_);
        if (memfd_ >= 0) ::close(memfd_);
        shadow_ = nullptr;
        memfd_ = -1;
    }

    long allocate(uint32_t count) {
        release_memory();
        buffers_.assign(count, Buffer{});
        if (count == 0) return 0;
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
        detail.fields["index"] = f->index;
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= formats_.size()) return -EINVAL;
        const Format& fmt = formats_[f->index];
        copy_field(f->description, fmt.description);
        f->pixelformat = fmt.pixelformat;
        f->flags = 0;
        return 0;
    }

    long reqbufs(v4l2_requestbuffers* r, CallDetail& detail) {
        detail.fields["count"] = r->count;
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return -EINVAL;
        if (streaming_ && r->count != 0) return -EBUSY;
        streaming_ = false;
        queue_.clear();
        const uint32_t granted = std::min(r->count, max_buffers_);
        if (long err = allocate(granted); err < 0) return err;
        r->count = granted;
        detail.fields["granted"] = granted;
        return 0;
    }

    void describe(v4l2_buffer* b, uint32_t index) const {
        b->length = buffer_length_;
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
        while (next_auto_ <= now) {
            next_auto_ += period_;
            if (period_.count() == 0) break;
        }
        return Frame{frame_data_};
    }

    long dqbuf(v4l2_buffer* b, CallDetail& detail) {
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !streaming_) return -EINVAL;
        if (queue_.empty() || !frame_ready()) return -EAGAIN;
        const uint32_t index = queue_.front();
        queue_.pop_front();
        buffers_[index].queued = false;
        const Frame frame = next_frame();
        std::memcpy(shadow_ + aligned_length() * index, frame.data.data(), std::min<size_t>(frame.data.size(), buffer_length_));
        std::memset(b, 0, sizeof *b);
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        b->index = index_override_.value_or(index);
        describe(b, index);
        b->bytesused = bytesused_override_.value_or(static_cast<uint32_t>(std::min<size_t>(frame.data.size(), buffer_length_)));
        b->field = V4L2_FIELD_NONE;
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
            next_auto_ = Clock::now() + period_;
        } else {
            queue_.clear();
            for (auto& b : buffers_) b.queued = false;
        }
        return 0;
    }

    long s_parm(v4l2_streamparm* p, CallDetail& detail) {
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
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
        return g_parm(p);
    }

    long g_parm(v4l2_streamparm* p) {
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        std::memset(&p->parm, 0, sizeof p->parm);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe.numerator = rate_num_;
        p->parm.capture.timeperframe.denominator = rate_den_;
        return 0;
    }

    Control* find_control(uint32_t id) {
        for (auto& c : controls_)
            if (c.id == id) return &c;
        return nullptr;
    }

    // Controls are walked in the order they were described: a description whose ids do not
    // ascend stands for a driver that breaks the listing rules.
    const Control* next_control(uint32_t request) const {
        const uint32_t flags = request & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
        const uint32_t base = request & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
        auto wanted = [&](const Control& c) {
            const bool compound = c.type >= V4L2_CTRL_COMPOUND_TYPES;
            return compound ? (flags & V4L2_CTRL_FLAG_NEXT_COMPOUND) : (flags & V4L2_CTRL_FLAG_NEXT_CTRL);
        };
        size_t start = 0;
        if (base != 0) {
            auto it = std::find_if(controls_.begin(), controls_.end(), [&](const Control& c) { return c.id == base; });
            if (it != controls_.end()) {
                start = static_cast<size_t>(it - controls_.begin()) + 1;
            } else {
                start = controls_.size();
                for (size_t i = 0; i < controls_.size(); ++i)
                    if (controls_[i].id > base) {
                        start = i;
                        break;
                    }
            }
        }
        for (size_t i = start; i < controls_.size(); ++i)
            if (wanted(controls_[i])) return &controls_[i];
        return nullptr;
    }

    long query_ext_ctrl(v4l2_query_ext_ctrl* q, CallDetail& detail) {
        detail.fields["id"] = q->id;
        const Control* c = nullptr;
        if (q->id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND))
            c = next_control(q->id);
        else
            c = find_control(q->id);
        if (!c) return -EINVAL;
        std::memset(q, 0, sizeof *q);
        q->id = c->id;
        q->type = c->type;
        copy_field(q->name, c->name);
        q->minimum = c->minimum;
        q->maximum = c->maximum;
        q->step = c->step;
        q->default_value = c->default_value;
        q->flags = c->flags;
        q->elem_size = c->elem_size;
        q->elems = c->elems;
        q->nr_of_dims = c->nr_of_dims;
        std::memcpy(q->dims, c->dims, sizeof q->dims);
        return 0;
    }

    long querymenu(v4l2_querymenu* m, CallDetail& detail) {
        detail.fields["id"] = uint32_t{m->id};
        detail.fields["index"] = uint32_t{m->index};
        const Control* c = find_control(m->id);
        if (!c || !c->is_menu()) return -EINVAL;
        if (auto e = c->menu_errno.find(m->index); e != c->menu_errno.end()) return -e->second;
        if (static_cast<int64_t>(m->index) < c->minimum || static_cast<int64_t>(m->index) > c->maximum) return -EINVAL;
        auto item = c->menu.find(m->index);
        if (item == c->menu.end()) return -EINVAL;
        if (c->type == V4L2_CTRL_TYPE_MENU)
            copy_bytes(m->name, sizeof m->name, item->second.name);
        else
            m->value = item->second.value;
        return 0;
    }

    long ext_ctrls(v4l2_ext_controls* req, bool set, CallDetail& detail) {
        json items = json::array();
        for (uint32_t i = 0; i < req->count; ++i) {
            v4l2_ext_control& x = req->controls[i];
            Control* c = find_control(x.id);
            if (!c) {
                req->error_idx = i;
                return -EINVAL;
            }
            json item = {{"id", uint32_t{x.id}}, {"size", uint32_t{x.size}}};
            if (c->has_payload()) {
                const size_t need = static_cast<size_t>(c->elem_size) * c->elems;
                if (x.size < need) {
                    x.size = static_cast<uint32_t>(need);
                    req->error_idx = i;
                    return -ENOSPC;
                }
                if (set) std::memcpy(c->payload.data(), x.ptr, need);
                std::memcpy(x.ptr, c->payload.data(), need);
                x.size = static_cast<uint32_t>(need);
            } else if (c->type == V4L2_CTRL_TYPE_INTEGER64) {
                if (set) c->value = apply(*c, x.value64);
                x.value64 = c->value;
                item["value64"] = int64_t{x.value64};
            } else {
                if (set) {
                    if (c->is_menu() && !c->menu.contains(static_cast<uint32_t>(x.value))) {
                        req->error_idx = i;
                        return -EINVAL;
                    }
                    c->value = apply(*c, x.value);
                }
                x.value = static_cast<int32_t>(c->value);
                item["value"] = int32_t{x.value};
            }
            items.push_back(item);
        }
        detail.fields["which"] = req->which;
        detail.fields["controls"] = items;
        return 0;
    }

    static int64_t apply(const Control& c, int64_t v) { return c.clamp ? std::clamp(v, c.minimum, c.maximum) : v; }

    uint32_t capabilities_, device_caps_;
    std::vector<uint8_t> driver_, card_, bus_info_;
    std::vector<Format> formats_;
    std::vector<Control> controls_;
    uint32_t max_buffers_, buffer_length_;
    std::vector<Buffer> buffers_;
    std::deque<uint32_t> queue_;
    bool streaming_ = false;
    int memfd_ = -1;
    uint8_t* shadow_ = nullptr;
    size_t shadow_size_ = 0;
    std::deque<Frame> pending_;
    bool auto_frames_ = false;
    std::chrono::microseconds period_{0};
    Clock::time_point next_auto_{};
    std::vector<uint8_t> frame_data_;
    std::optional<uint32_t> bytesused_override_, index_override_;
    uint32_t sequence_ = 0;
    bool fixed_rate_ = false;
    uint32_t rate_num_ = 1, rate_den_ = 30;
};

}  // namespace

std::shared_ptr<Device> make_v4l2_capture(const json& description) { return std::make_shared<V4l2Capture>(description); }

}  // namespace fake_kernel
