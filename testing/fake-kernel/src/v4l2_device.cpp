// A V4L2 video-capture node: formats and frame sizes, selection rectangles, mmap streaming,
// controls (extended and legacy) and control events, each open file with its own
// subscriptions and event queue.

#include "registry.hpp"
#include "v4l2_common.hpp"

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
#include <limits>
#include <unordered_map>

namespace fake_kernel {

// Parses a description number: a string goes through std::stoull with base 0, so "0x20" is hex,
// "010" is octal and "16" is decimal. A negative integer keeps its two's-complement bits, so -1
// becomes 0xffffffffffffffff. A string that is not a number throws.
uint64_t number(const json& v) {
    if (v.is_string()) return std::stoull(v.get<std::string>(), nullptr, 0);
    if (v.is_number_integer() && v.get<int64_t>() < 0) return static_cast<uint64_t>(v.get<int64_t>());
    return v.get<uint64_t>();
}
// The signed counterpart of number(): a string is read with base 0 as well, so "-0x10" gives -16.
// Any other value must already be an integer.
int64_t signed_number(const json& v) {
    if (v.is_string()) return std::stoll(v.get<std::string>(), nullptr, 0);
    return v.get<int64_t>();
}

// The "<key>_hex" form wins over the plain text form, so names and payloads can hold any bytes,
// including zeros. When neither key is present, the fallback text is used.
std::vector<uint8_t> text_field(const json& d, const std::string& key, const std::string& fallback) {
    if (d.contains(key + "_hex")) return hex_to_bytes(d.at(key + "_hex").get<std::string>());
    const std::string s = d.value(key, fallback);
    return {s.begin(), s.end()};
}

// Zeroes all n bytes first, then copies at most n. A source of n bytes or more fills the field
// with no terminator: 40 bytes into a 32-byte field keeps the first 32.
void copy_bytes(void* dst, size_t n, const std::vector<uint8_t>& src) {
    std::memset(dst, 0, n);
    if (!src.empty()) std::memcpy(dst, src.data(), std::min(n, src.size()));
}

// Names a request for the call log. A request not listed here is shown through hex_request
// instead.
std::string v4l2_ioctl_name(unsigned long request) {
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
        case VIDIOC_TRY_EXT_CTRLS: return "VIDIOC_TRY_EXT_CTRLS";
        case VIDIOC_G_FMT: return "VIDIOC_G_FMT";
        case VIDIOC_S_FMT: return "VIDIOC_S_FMT";
        case VIDIOC_TRY_FMT: return "VIDIOC_TRY_FMT";
        case VIDIOC_ENUM_FRAMESIZES: return "VIDIOC_ENUM_FRAMESIZES";
        case VIDIOC_ENUM_FRAMEINTERVALS: return "VIDIOC_ENUM_FRAMEINTERVALS";
        case VIDIOC_G_SELECTION: return "VIDIOC_G_SELECTION";
        case VIDIOC_SUBSCRIBE_EVENT: return "VIDIOC_SUBSCRIBE_EVENT";
        case VIDIOC_UNSUBSCRIBE_EVENT: return "VIDIOC_UNSUBSCRIBE_EVENT";
        case VIDIOC_DQEVENT: return "VIDIOC_DQEVENT";
        case VIDIOC_QUERYCTRL: return "VIDIOC_QUERYCTRL";
        case VIDIOC_G_CTRL: return "VIDIOC_G_CTRL";
        case VIDIOC_S_CTRL: return "VIDIOC_S_CTRL";
        default: return hex_request(request);
    }
}

// A numeric "code" wins over "fourcc". The fourcc text is padded with spaces or cut to four
// characters, so "Y8" becomes "Y8  ". "big_endian" sets bit 31, the V4L2 big-endian flag.
uint32_t fourcc_of(const json& f) {
    if (f.contains("code")) return static_cast<uint32_t>(number(f.at("code")));
    std::string s = f.at("fourcc").get<std::string>();
    s.resize(4, ' ');
    uint32_t code = v4l2_fourcc(s[0], s[1], s[2], s[3]);
    if (f.value("big_endian", false)) code |= 1u << 31;
    return code;
}

namespace {

// One discrete frame size. Its intervals are numerator/denominator fractions in the order
// described.
struct FrameSize {
    uint32_t width, height;
    std::vector<v4l2_fract> intervals;
};

// Bits per pixel of a whole image and of one line of its first plane; a compressed format has
// no lines.
struct Depth {
    // Both fields are in bits. The line depth serves bytesperline and the image depth serves
    // sizeimage.
    uint32_t image, line;
};

// For 4:2:0 planar formats the whole image is 12 bits a pixel, but a line of the luma plane is 8.
// NV12 at 640x480 thus gives bytesperline 640 and sizeimage 460800. Compressed formats give 0 for
// both fields.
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
        case V4L2_PIX_FMT_HEVC: return {0, 0};
        default: return {16, 16};  // YUYV and its kin, RGB565, Bayer and grey in 16-bit words
    }
}

// A listed pixel format with the frame sizes it can enumerate. The depth begins as 16/16 and
// parse_format replaces it.
struct Format {
    uint32_t pixelformat;
    std::vector<uint8_t> description;
    uint32_t flags = 0;
    Depth depth{16, 16};
    std::vector<FrameSize> sizes;

    // Needs an exact width and height match. Returns the first one listed, or null.
    const FrameSize* size(uint32_t width, uint32_t height) const {
        for (const auto& s : sizes)
            if (s.width == width && s.height == height) return &s;
        return nullptr;
    }
};

// "depth" and "line_depth" in the description override the table's values for this fourcc. Each
// size's "intervals" entry is a [numerator, denominator] pair.
Format parse_format(const json& f) {
    Format fmt{fourcc_of(f), text_field(f, "description"), 0, {16, 16}, {}};
    fmt.flags = static_cast<uint32_t>(number(f.value("flags", json(0))));
    const Depth known = pixel_depth(fmt.pixelformat);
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
    // bytesperline is 0 for a compressed format, whose line depth is 0. sizeimage is computed in
    // 64 bits and stored in 32. For example, 1920x1080 MJPEG falls back to 16 bits a pixel:
    // 1920*1080*2 = 4147200.
    p.bytesperline = p.width * depth.line / 8;
    p.sizeimage = static_cast<uint32_t>(uint64_t{p.width} * p.height * (depth.image ? depth.image : 16) / 8);
}

// A name outside the table is read as a number with base 0. Any other text makes std::stoul throw.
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
    // Numeric targets let a description name selection targets that the table lacks.
    return it != names.end() ? it->second : static_cast<uint32_t>(std::stoul(name, nullptr, 0));
}

// "left" and "top" default to 0 and may be negative. "width" and "height" are required; at()
// throws without them.
v4l2_rect parse_rect(const json& r) {
    return {static_cast<int32_t>(signed_number(r.value("left", json(0)))),
            static_cast<int32_t>(signed_number(r.value("top", json(0)))),
            static_cast<uint32_t>(number(r.at("width"))), static_cast<uint32_t>(number(r.at("height")))};
}

// One menu entry. QUERYMENU returns the name for a MENU control and the value for an INTEGER_MENU
// control.
struct MenuItem {
    std::vector<uint8_t> name;
    int64_t value = 0;
};

// One control as the description gives it. The current value and payload live here, and events are
// built from these fields.
struct Control {
    uint32_t id;
    uint32_t type;
    std::vector<uint8_t> name;
    int64_t minimum = 0, maximum = 0, default_value = 0;
    uint64_t step = 1;
    uint32_t flags = 0, elem_size = 4, elems = 1, nr_of_dims = 0;
    // Only the first nr_of_dims entries are meaningful. The rest stay zero.
    uint32_t dims[V4L2_CTRL_MAX_DIMS] = {};
    // Kept even for payload controls. Those report their payload instead.
    int64_t value = 0;
    // Sized elem_size * elems when parsed. Setting a control replaces the whole vector.
    std::vector<uint8_t> payload;
    // Keyed by menu index. Indices may leave gaps, and a gap answers QUERYMENU with EINVAL.
    std::map<uint32_t, MenuItem> menu;
    // A menu index mapped to a positive errno. QUERYMENU returns it, negated, before any range or
    // presence check.
    std::map<uint32_t, int> menu_errno;
    // When false, S_CTRL and S_EXT_CTRLS store values outside minimum..maximum as given.
    bool clamp = true;
    std::optional<uint32_t> report_size;  // what G/S_EXT_CTRLS write back into `size`
    // Fixed when described, as the kernel's is_ptr: a flags update cannot turn it off.
    bool payload_ = false;

    bool has_payload() const { return payload_; }
    bool is_string() const { return type == V4L2_CTRL_TYPE_STRING; }
    // Flags as the kernel shows them: a payload control always says so.
    uint32_t user_flags() const { return flags | (payload_ ? V4L2_CTRL_FLAG_HAS_PAYLOAD : 0); }
    bool is_menu() const { return type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU; }
    // What the legacy G_CTRL and S_CTRL reach: one 32-bit value.
    bool is_int() const {
        // Excludes 64-bit, string, compound and array controls. Those need the extended ioctls.
        return !has_payload() && type != V4L2_CTRL_TYPE_INTEGER64 && type != V4L2_CTRL_TYPE_STRING &&
               type < V4L2_CTRL_COMPOUND_TYPES;
    }
};

// "id" and "type" are required. elem_size defaults to 8 for INTEGER64 and to 4 otherwise, and the
// value starts at the default unless "value" is given.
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
    // Every listed dimension is counted, but only the first V4L2_CTRL_MAX_DIMS are stored. The
    // count is then capped to match.
    if (c.contains("dims")) {
        for (const auto& d : c.at("dims")) {
            if (ctl.nr_of_dims < V4L2_CTRL_MAX_DIMS) ctl.dims[ctl.nr_of_dims] = static_cast<uint32_t>(number(d));
            ++ctl.nr_of_dims;
        }
        ctl.nr_of_dims = std::min<uint32_t>(ctl.nr_of_dims, V4L2_CTRL_MAX_DIMS);
    }
    // A control has a payload when the flag says so, when it is a string or a compound, or when it
    // is an array. An array means more than one element, or any dimensions.
    ctl.payload_ = (ctl.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD) || ctl.type == V4L2_CTRL_TYPE_STRING ||
                   ctl.type >= V4L2_CTRL_COMPOUND_TYPES || ctl.elems > 1 || ctl.nr_of_dims > 0;
    ctl.value = signed_number(c.value("value", json(ctl.default_value)));
    // A given payload is padded with zeros or cut to elem_size * elems. For example, elem_size 4
    // and elems 3 make 12 bytes.
    if (c.contains("payload") || c.contains("payload_hex")) {
        ctl.payload = text_field(c, "payload");
        ctl.payload.resize(static_cast<size_t>(ctl.elem_size) * ctl.elems, 0);
    } else if (ctl.has_payload()) {
        ctl.payload.assign(static_cast<size_t>(ctl.elem_size) * ctl.elems, 0);
    }
    // A repeated index overwrites the earlier item.
    if (c.contains("menu")) {
        for (const auto& item : c.at("menu")) {
            MenuItem mi;
            mi.name = text_field(item, "name");
            mi.value = signed_number(item.value("value", json(0)));
            ctl.menu[static_cast<uint32_t>(number(item.at("index")))] = mi;
        }
    }
    // The keys of "menu_errno" are parsed as decimal menu indices.
    if (c.contains("menu_errno"))
        for (const auto& [index, err] : c.at("menu_errno").items())
            ctl.menu_errno[static_cast<uint32_t>(std::stoul(index))] = err.get<int>();
    ctl.clamp = c.value("clamp", true);
    if (c.contains("report_size")) ctl.report_size = static_cast<uint32_t>(number(c.at("report_size")));
    return ctl;
}

// A control event as the kernel fills it: the current value (none for a payload), the range
// in 32 bits, a menu's step 1.
v4l2_event control_event(const Control& c, uint32_t changes) {
    // The event is zeroed, so reserved bytes and unset fields are 0. The 32-bit range fields keep
    // only the low bits of the 64-bit ones. A payload control sends no value.
    v4l2_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = V4L2_EVENT_CTRL;
    ev.id = c.id;
    auto& x = ev.u.ctrl;
    x.changes = changes;
    x.type = c.type;
    x.flags = c.user_flags();
    // value64 and value share storage in the UAPI event, so only one is written.
    if (c.type == V4L2_CTRL_TYPE_INTEGER64) x.value64 = c.value;
    else if (!c.has_payload()) x.value = static_cast<int32_t>(c.value);
    x.minimum = static_cast<int32_t>(c.minimum);
    x.maximum = static_cast<int32_t>(c.maximum);
    x.step = c.is_menu() ? 1 : static_cast<int32_t>(c.step);
    x.default_value = static_cast<int32_t>(c.default_value);
    return ev;
}

// What an open file asked for. The flags are kept from the first subscribe and checked for
// ALLOW_FEEDBACK on delivery.
struct Subscription {
    uint32_t type, id, flags;
};

// What one open file has of the event machinery.
struct FileEvents {
    std::vector<Subscription> subscriptions;
    std::deque<v4l2_event> queue;
    // Next number to hand out. It grows by one for each push, plus any skip.
    uint32_t sequence = 0;  // of the next event queued

    // Returns the first match. subscribe() keeps at most one entry per type and id.
    const Subscription* subscribed(uint32_t type, uint32_t id) const {
        for (const auto& s : subscriptions)
            if (s.type == type && s.id == id) return &s;
        return nullptr;
    }
    // Also drops any queued events of that type and id. A later DQEVENT cannot return them.
    void unsubscribe(uint32_t type, uint32_t id) {
        std::erase_if(subscriptions, [&](const Subscription& s) { return s.type == type && s.id == id; });
        std::erase_if(queue, [&](const v4l2_event& e) { return e.type == type && e.id == id; });
    }
    // `skip` events are lost before this one, as when a full queue drops them. A control
    // subscription has one slot, as the kernel's: a newer event replaces the one queued, takes
    // on its changes and goes to the back; the sequence number of the one replaced is lost.
    void push(v4l2_event ev, uint32_t skip = 0) {
        // With sequence 5 and skip 3, this event gets 8 and the next one 9.
        sequence += skip;
        ev.sequence = sequence++;
        // Stamped when the event is queued, not when it is dequeued.
        clock_gettime(CLOCK_MONOTONIC, &ev.timestamp);
        // Events of other types are appended without any bound on the queue's length.
        if (ev.type == V4L2_EVENT_CTRL) {
            auto old = std::find_if(queue.begin(), queue.end(), [&](const v4l2_event& e) { return e.type == ev.type && e.id == ev.id; });
            if (old != queue.end()) {
                ev.u.ctrl.changes |= old->u.ctrl.changes;
                queue.erase(old);
            }
        }
        queue.push_back(ev);
    }
};

struct Frame {
    std::vector<uint8_t> data;
};

// A fake capture node driven by a JSON description. The ioctl switch reads and changes the
// formats, the mmap buffer queue, the controls and the per-file event queues. update() lets a test
// act as the driver, and state() reports back.
class V4l2Capture final : public Device {
public:
    // "path" is required. The capabilities default to capture, streaming and DEVICE_CAPS, and
    // device_caps defaults to those capabilities without the DEVICE_CAPS bit.
    explicit V4l2Capture(const json& d) : Device(d.at("path").get<std::string>()) {
        capabilities_ = static_cast<uint32_t>(number(d.value("capabilities", json(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS))));
        device_caps_ = static_cast<uint32_t>(number(d.value("device_caps", json(capabilities_ & ~V4L2_CAP_DEVICE_CAPS))));
        driver_ = text_field(d, "driver", "fake");
        card_ = text_field(d, "card", "fake camera");
        bus_info_ = text_field(d, "bus_info", "platform:fake");
        // Formats are parsed before initial_format, which looks the chosen pixel format up among
        // them.
        for (const auto& f : d.value("formats", json::array())) formats_.push_back(parse_format(f));
        current_ = initial_format(d.value("format", json::object()));
        const json selection = d.value("selection", json::object());
        for (const auto& [target, r] : selection.items())
            selection_[selection_target(target)] = parse_rect(r);
        for (const auto& t : d.value("event_types", json::array())) event_types_.push_back(static_cast<uint32_t>(number(t)));
        const json buffers = d.value("buffers", json::object());
        // Defaults to at most 32 buffers of 4096 bytes each. Each buffer takes a whole number of
        // pages in the shared memory.
        max_buffers_ = static_cast<uint32_t>(number(buffers.value("max", json(32))));
        buffer_length_ = static_cast<uint32_t>(number(buffers.value("length", json(4096))));
        if (d.contains("frames")) configure_frames(d.at("frames"));
        const json rate = d.value("framerate", json::object());
        // A "framerate" with a numerator fixes the rate, and S_PARM can no longer change it.
        // "denominator" is then required.
        if (rate.contains("numerator")) {
            fixed_rate_ = true;
            rate_num_ = static_cast<uint32_t>(number(rate.at("numerator")));
            rate_den_ = static_cast<uint32_t>(number(rate.at("denominator")));
        }
        for (const auto& c : d.value("controls", json::array())) {
            controls_.push_back(parse_control(c));
            // emplace keeps the first index for a duplicate id. Lookups then reach the first
            // control described with that id, while the walk in next_control still lists both.
            by_id_.emplace(controls_.back().id, controls_.size() - 1);
        }
    }

    // Unmaps the shared memory and closes its memfd.
    ~V4l2Capture() override { release_memory(); }

    std::string ioctl_name(unsigned long request) const override { return v4l2_ioctl_name(request); }

    // Sends each request to its handler. TRY_EXT_CTRLS passes a null setter, and that null is what
    // stops s_ext_ctrls from storing anything.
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
            case VIDIOC_QUERY_EXT_CTRL: return query_ext_ctrl(static_cast<v4l2_query_ext_ctrl*>(arg), detail);
            case VIDIOC_QUERYMENU: return querymenu(static_cast<v4l2_querymenu*>(arg), detail);
            case VIDIOC_G_EXT_CTRLS: return g_ext_ctrls(static_cast<v4l2_ext_controls*>(arg), detail);
            case VIDIOC_S_EXT_CTRLS: return s_ext_ctrls(&file, static_cast<v4l2_ext_controls*>(arg), detail);
            case VIDIOC_TRY_EXT_CTRLS: return s_ext_ctrls(nullptr, static_cast<v4l2_ext_controls*>(arg), detail);
            case VIDIOC_G_FMT: return g_fmt(static_cast<v4l2_format*>(arg));
            case VIDIOC_S_FMT: return s_fmt(static_cast<v4l2_format*>(arg), true, detail);
            case VIDIOC_TRY_FMT: return s_fmt(static_cast<v4l2_format*>(arg), false, detail);
            case VIDIOC_ENUM_FRAMESIZES: return enum_framesizes(static_cast<v4l2_frmsizeenum*>(arg), detail);
            case VIDIOC_ENUM_FRAMEINTERVALS: return enum_frameintervals(static_cast<v4l2_frmivalenum*>(arg), detail);
            case VIDIOC_G_SELECTION: return g_selection(static_cast<v4l2_selection*>(arg), detail);
            case VIDIOC_SUBSCRIBE_EVENT: return subscribe(file, static_cast<v4l2_event_subscription*>(arg), detail);
            case VIDIOC_UNSUBSCRIBE_EVENT: return unsubscribe(file, static_cast<v4l2_event_subscription*>(arg), detail);
            case VIDIOC_DQEVENT: return dqevent(file, static_cast<v4l2_event*>(arg), detail);
            case VIDIOC_QUERYCTRL: return queryctrl(static_cast<v4l2_queryctrl*>(arg), detail);
            case VIDIOC_G_CTRL: return g_ctrl(static_cast<v4l2_control*>(arg), detail);
            case VIDIOC_S_CTRL: return s_ctrl(file, static_cast<v4l2_control*>(arg), detail);
            default: return -ENOTTY;
        }
    }

    // The offset must be a whole multiple of the page-aligned stride, and it must name an
    // allocated buffer. The length may not pass the stride. With 4096-byte pages and length 4096,
    // offset 8192 is buffer 2. The caller maps the memfd at that same offset, so it sees the bytes
    // that dqbuf writes through shadow_.
    long map_source(size_t length, off_t offset, int& fd, off_t& real_offset) override {
        if (hung_up_) return -ENODEV;
        if (memfd_ < 0) return -EINVAL;
        const size_t stride = aligned_length();
        if (offset < 0 || static_cast<size_t>(offset) % stride != 0) return -EINVAL;
        const size_t index = static_cast<size_t>(offset) / stride;
        if (index >= buffers_.size() || length > stride) return -EINVAL;
        fd = memfd_;
        real_offset = offset;
        return 0;
    }

    // Any earlier entry under the same id is replaced, so the file starts with no subscriptions
    // and an empty queue.
    int opened(OpenFile& file) override {
        if (hung_up_) return -ENODEV;
        files_[file.id] = FileEvents{};
        return 0;
    }
    // Drops the file's subscriptions and queued events. A later deliver skips it.
    void closed(OpenFile& file) override { files_.erase(file.id); }

    // As the kernel's V4L2 poll: events make POLLPRI, and the buffer queue answers (POLLERR
    // when not streaming) only to a caller that asked for frames. An unregistered device
    // reports an error and hang-up, with POLLPRI.
    short ready_events(const OpenFile& file, short requested) override {
        // While hung up, the node reports these bits whatever the caller asked for.
        if (hung_up_) return POLLERR | POLLHUP | POLLPRI;
        short ready = 0;
        if (auto it = files_.find(file.id); it != files_.end() && !it->second.queue.empty()) ready |= POLLPRI;
        // POLLIN needs both a frame and a queued buffer to put it in. A pending frame with no
        // buffer queued stays unreported.
        if (requested & (POLLIN | POLLRDNORM)) {
            if (!streaming_) ready |= POLLERR;
            else if (frame_ready() && !queue_.empty()) ready |= POLLIN | POLLRDNORM;
        }
        return ready;
    }

    // Only automatic frames schedule a wakeup, and only while one could be dequeued. The returned
    // time may already be past. Frames from push_frame come with no wakeup.
    std::optional<Clock::time_point> next_wakeup() override {
        if (!streaming_ || !auto_frames_ || queue_.empty()) return std::nullopt;
        return next_auto_;
    }

    // The bytes are copied and served before any automatic frame, oldest first. Nothing limits how
    // many wait, and the call succeeds even while hung up.
    int push_frame(const void* data, size_t len) override {
        const auto* p = static_cast<const uint8_t*>(data);
        pending_.push_back(Frame{{p, p + len}});
        return 0;
    }

    // A snapshot for tests. Controls and files are keyed by their decimal ids, and a file shows
    // only how many events it has queued, not the events themselves.
    json state() const override {
        json controls = json::object();
        for (const auto& c : controls_) {
            // Hex: a payload is bytes, which need not be text.
            if (c.has_payload())
                controls[std::to_string(c.id)] = bytes_to_hex(c.payload);
            else
                controls[std::to_string(c.id)] = c.value;
        }
        json files = json::object();
        for (const auto& [id, f] : files_) {
            json subscriptions = json::array();
            for (const auto& sub : f.subscriptions)
                subscriptions.push_back({{"type", sub.type}, {"id", sub.id}, {"flags", sub.flags}});
            files[std::to_string(id)] = {{"subscriptions", subscriptions}, {"events", f.queue.size()}, {"sequence", f.sequence}};
        }
        const json format = {{"pixelformat", current_.pixelformat}, {"width", current_.width}, {"height", current_.height},
                             {"bytesperline", current_.bytesperline}, {"sizeimage", current_.sizeimage}};
        size_t queued = queue_.size();
        return {{"streaming", streaming_}, {"buffers", buffers_.size()}, {"queued", queued},
                {"timeperframe", {rate_num_, rate_den_}}, {"controls", controls}, {"sequence", sequence_},
                {"format", format}, {"files", files}, {"hangup", hung_up_}};
    }

    // Steps run in a fixed order: hang-up, frames, values, flags, ranges, then raw events. An
    // unknown control returns -ENOENT at once, and the steps already done stay in effect.
    int update(const json& change) override {
        if (change.contains("hangup")) hung_up_ = change.at("hangup").get<bool>();
        if (change.contains("frames")) configure_frames(change.at("frames"));
        // The driver's own changes reach every subscribed file.
        const json controls_ = change.value("controls", json::object());
        for (const auto& [id, v] : controls_.items()) {
            Control* c = control_named(id);
            if (!c) return -ENOENT;
            // A string value replaces the payload with its bytes, padded with zeros or cut to
            // elem_size * elems. A number goes through the clamp with no menu check. Both paths
            // use a null setter, so every subscribed file gets the event.
            if (v.is_string()) {
                const std::string s = v.get<std::string>();
                std::vector<uint8_t> payload(s.begin(), s.end());
                payload.resize(static_cast<size_t>(c->elem_size) * c->elems, 0);
                set_payload(*c, std::move(payload), nullptr);
            } else {
                set_value(*c, v.get<int64_t>(), false, nullptr);
            }
        }
        const json flags_ = change.value("flags", json::object());
        for (const auto& [id, v] : flags_.items()) {
            Control* c = control_named(id);
            if (!c) return -ENOENT;
            const auto flags = static_cast<uint32_t>(number(v));
            // Unchanged flags send no event. New flags never change whether the control has a
            // payload.
            if (flags == c->flags) continue;
            c->flags = flags;
            send_control_event(*c, V4L2_EVENT_CTRL_CH_FLAGS, nullptr);
        }
        const json ranges_ = change.value("ranges", json::object());
        for (const auto& [id, r] : ranges_.items()) {
            Control* c = control_named(id);
            if (!c) return -ENOENT;
            if (r.contains("min")) c->minimum = signed_number(r.at("min"));
            if (r.contains("max")) c->maximum = signed_number(r.at("max"));
            if (r.contains("step")) c->step = number(r.at("step"));
            if (r.contains("default")) c->default_value = signed_number(r.at("default"));
            // As the kernel, the current value moves into the new range.
            uint32_t changes = V4L2_EVENT_CTRL_CH_RANGE;
            // std::clamp needs minimum <= maximum, so an inverted range leaves the value alone.
            // For example, with value 15 and a new maximum of 10, the value becomes 10 and the
            // event carries RANGE|VALUE.
            if (!c->has_payload() && c->minimum <= c->maximum) {
                const int64_t before = c->value;
                c->value = std::clamp(c->value, c->minimum, c->maximum);
                if (c->value != before) changes |= V4L2_EVENT_CTRL_CH_VALUE;
            }
            send_control_event(*c, changes, nullptr);
        }
        // Each raw event goes to every file subscribed to its type and id. Its "skip" raises that
        // file's sequence before the event is numbered.
        for (const auto& e : change.value("events", json::array()))
            deliver(raw_event(e), static_cast<uint32_t>(number(e.value("skip", json(0)))), nullptr);
        return 0;
    }

private:
    // Only the queued state is kept per buffer. Its memory is the stride-sized slot at index *
    // stride in the shared memfd.
    struct Buffer {
        bool queued = false;
    };

    // Rounds the buffer length up to whole pages, and a length of zero still takes one page. With
    // 4096-byte pages, 4097 bytes give a stride of 8192.
    size_t aligned_length() const {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t len = std::max<size_t>(buffer_length_, 1);
        return (len + page - 1) / page * page;
    }

    // A frames block without "period_us" turns automatic frames off. With neither "data_hex" nor
    // "size", the old frame bytes stay. Overrides that are set here stay set by later blocks that
    // omit them.
    void configure_frames(const json& f) {
        auto_frames_ = f.contains("period_us");
        if (auto_frames_) {
            period_ = std::chrono::microseconds(number(f.at("period_us")));
            // The first automatic frame is due one period from now.
            next_auto_ = Clock::now() + period_;
        }
        if (f.contains("data_hex")) frame_data_ = hex_to_bytes(f.at("data_hex").get<std::string>());
        else if (f.contains("size")) frame_data_.assign(number(f.at("size")), static_cast<uint8_t>(number(f.value("fill", json(0)))));
        if (f.contains("bytesused")) bytesused_override_ = static_cast<uint32_t>(number(f.at("bytesused")));
        if (f.contains("index")) index_override_ = static_cast<uint32_t>(number(f.at("index")));
    }

    // A pushed frame is always ready. An automatic frame is ready once its due time has come.
    bool frame_ready() const { return !pending_.empty() || (auto_frames_ && Clock::now() >= next_auto_); }

    // Leaves buffers_ as it is. allocate resizes it after calling this.
    void release_memory() {
        if (shadow_) munmap(shadow_, shadow_size_);
        if (memfd_ >= 0) ::close(memfd_);
        shadow_ = nullptr;
        memfd_ = -1;
    }

    // Drops any earlier memory before sizing the new set. Zero buffers leave no memfd, and
    // map_source then refuses with -EINVAL. The shared memory holds count strides back to back.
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

    // The three text fields come from the description or their defaults. Both capability words are
    // reported exactly as configured.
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

    // The index is logged before it is checked, so out-of-range calls show in the log too. Flags
    // are reported as 0 whatever the description says.
    long enum_fmt(v4l2_fmtdesc* f, CallDetail& detail) {
        detail.fields["index"] = f->index;
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= formats_.size()) return -EINVAL;
        const Format& fmt = formats_[f->index];
        copy_field(f->description, fmt.description);
        f->pixelformat = fmt.pixelformat;
        f->flags = 0;
        return 0;
    }

    // Only MMAP capture is accepted. While streaming, only a count of 0 may pass, and that stops
    // streaming. The count is capped: asking for 64 with a maximum of 32 grants 32. Frames from
    // push_frame are not dropped here.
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

    // offset is the same stride * index that map_source checks. length is the unaligned
    // buffer_length_.
    void describe(v4l2_buffer* b, uint32_t index) const {
        b->length = buffer_length_;
        b->m.offset = static_cast<uint32_t>(aligned_length() * index);
        b->flags = V4L2_BUF_FLAG_MAPPED | (buffers_[index].queued ? V4L2_BUF_FLAG_QUEUED : 0);
    }

    // The reply reuses the caller's struct. describe() fills only length, offset and flags.
    long querybuf(v4l2_buffer* b, CallDetail& detail) {
        detail.fields["index"] = b->index;
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= buffers_.size()) return -EINVAL;
        describe(b, b->index);
        return 0;
    }

    // A buffer that is already queued is refused. Buffers are filled in the order they were
    // queued.
    long qbuf(v4l2_buffer* b, CallDetail& detail) {
        detail.fields["index"] = b->index;
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP || b->index >= buffers_.size() ||
            buffers_[b->index].queued)
            return -EINVAL;
        buffers_[b->index].queued = true;
        queue_.push_back(b->index);
        return 0;
    }

    // A pushed frame is always served whole.
    Frame next_frame() {
        if (!pending_.empty()) {
            Frame f = std::move(pending_.front());
            pending_.pop_front();
            return f;
        }
        // Frames that came while no buffer was queued are dropped, as a driver drops them.
        const auto now = Clock::now();
        // Jumps next_auto_ past now in whole periods, so ticks missed while no buffer was dequeued
        // count as dropped frames. The break keeps a zero period from looping forever.
        while (next_auto_ <= now) {
            next_auto_ += period_;
            if (period_.count() == 0) break;
        }
        return Frame{frame_data_};
    }

    // Fails with -EAGAIN when no buffer is queued or no frame is ready.
    long dqbuf(v4l2_buffer* b, CallDetail& detail) {
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !streaming_) return -EINVAL;
        if (queue_.empty() || !frame_ready()) return -EAGAIN;
        const uint32_t index = queue_.front();
        queue_.pop_front();
        buffers_[index].queued = false;
        const Frame frame = next_frame();
        // Only the frame's first buffer_length_ bytes are copied. Bytes past a shorter frame keep
        // whatever the buffer held before.
        std::memcpy(shadow_ + aligned_length() * index, frame.data.data(), std::min<size_t>(frame.data.size(), buffer_length_));
        std::memset(b, 0, sizeof *b);
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        // The index override changes only what the caller is told. The front queued buffer is the
        // one filled and unqueued.
        b->index = index_override_.value_or(index);
        describe(b, index);
        b->bytesused = bytesused_override_.value_or(static_cast<uint32_t>(std::min<size_t>(frame.data.size(), buffer_length_)));
        b->field = V4L2_FIELD_NONE;
        // sequence_ counts every buffer dequeued since construction. Neither STREAMON nor
        // STREAMOFF resets it.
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

    // Buffers need not be allocated first. A repeated STREAMON resets the automatic frame timer to
    // one period ahead.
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

    // Every capture field is logged as the caller sent it. g_parm then writes the whole reply, so
    // the caller's capturemode and readbuffers come back as 0.
    long s_parm(v4l2_streamparm* p, CallDetail& detail) {
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        detail.fields["numerator"] = p->parm.capture.timeperframe.numerator;
        detail.fields["denominator"] = p->parm.capture.timeperframe.denominator;
        detail.fields["capability"] = p->parm.capture.capability;
        detail.fields["capturemode"] = p->parm.capture.capturemode;
        detail.fields["extendedmode"] = p->parm.capture.extendedmode;
        detail.fields["readbuffers"] = p->parm.capture.readbuffers;
        // A fixed rate ignores the request. Otherwise any fraction is stored, including one with a
        // zero term.
        if (!fixed_rate_) {
            rate_num_ = p->parm.capture.timeperframe.numerator;
            rate_den_ = p->parm.capture.timeperframe.denominator;
        }
        return g_parm(p);
    }

    // Only TIMEPERFRAME is advertised. All other streaming parameters read as zero.
    long g_parm(v4l2_streamparm* p) {
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        std::memset(&p->parm, 0, sizeof p->parm);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe.numerator = rate_num_;
        p->parm.capture.timeperframe.denominator = rate_den_;
        return 0;
    }

    // Looks the id up through by_id_. Ids outside the description give null.
    const Control* find_control(uint32_t id) const {
        auto it = by_id_.find(id);
        return it == by_id_.end() ? nullptr : &controls_[it->second];
    }
    // The non-const lookup reuses the const one, so both find the same control.
    Control* find_control(uint32_t id) { return const_cast<Control*>(std::as_const(*this).find_control(id)); }
    // Test keys may be decimal or "0x…" hex. A key that is not a number throws from std::stoul.
    Control* control_named(const std::string& id) { return find_control(static_cast<uint32_t>(std::stoul(id, nullptr, 0))); }

    // Controls are walked in the order they were described: a description whose ids do not
    // ascend stands for a driver that breaks the listing rules.
    const Control* next_control(uint32_t request) const {
        // The two NEXT bits pick the kinds of control to return, and the rest of the request is
        // the id to continue after.
        const uint32_t flags = request & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
        const uint32_t base = request & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
        // A compound type needs NEXT_COMPOUND, and any other type needs NEXT_CTRL. With both bits
        // set, every control is listed.
        auto wanted = [&](const Control& c) {
            const bool compound = c.type >= V4L2_CTRL_COMPOUND_TYPES;
            return compound ? (flags & V4L2_CTRL_FLAG_NEXT_COMPOUND) : (flags & V4L2_CTRL_FLAG_NEXT_CTRL);
        };
        size_t start = 0;
        // A base of 0 starts the walk at the first control. A known base starts it just after that
        // control's position. An unknown base starts at the first control described with a larger
        // id. For ids described as [10, 5, 20], base 5 gives 20, and base 7 gives 10.
        if (base != 0) {
            if (auto it = by_id_.find(base); it != by_id_.end()) {
                start = it->second + 1;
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

    // The id is logged as asked, NEXT bits included. On success the reply carries the id that was
    // found.
    long query_ext_ctrl(v4l2_query_ext_ctrl* q, CallDetail& detail) {
        detail.fields["id"] = q->id;
        const Control* c = nullptr;
        if (q->id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND))
            c = next_control(q->id);
        else
            c = find_control(q->id);
        if (!c) return -EINVAL;
        // The extended query keeps the full 64-bit range, unlike queryctrl.
        std::memset(q, 0, sizeof *q);
        q->id = c->id;
        q->type = c->type;
        copy_field(q->name, c->name);
        q->minimum = c->minimum;
        q->maximum = c->maximum;
        q->step = c->step;
        q->default_value = c->default_value;
        q->flags = c->user_flags();
        q->elem_size = c->elem_size;
        q->elems = c->elems;
        q->nr_of_dims = c->nr_of_dims;
        std::memcpy(q->dims, c->dims, sizeof q->dims);
        return 0;
    }

    // Logs the asked id and index before any check.
    long querymenu(v4l2_querymenu* m, CallDetail& detail) {
        detail.fields["id"] = uint32_t{m->id};
        detail.fields["index"] = uint32_t{m->index};
        const Control* c = find_control(m->id);
        if (!c || !c->is_menu()) return -EINVAL;
        // A configured errno comes before the range check, so it can answer even for an index
        // outside minimum..maximum.
        if (auto e = c->menu_errno.find(m->index); e != c->menu_errno.end()) return -e->second;
        // The index must lie within minimum..maximum and also be a menu entry.
        if (static_cast<int64_t>(m->index) < c->minimum || static_cast<int64_t>(m->index) > c->maximum) return -EINVAL;
        auto item = c->menu.find(m->index);
        if (item == c->menu.end()) return -EINVAL;
        if (c->type == V4L2_CTRL_TYPE_MENU)
            copy_bytes(m->name, sizeof m->name, item->second.name);
        else
            m->value = item->second.value;
        return 0;
    }

    // The checks every entry passes before any is read or written, as the kernel's
    // prepare_ext_ctrls: a known control that is not disabled, and room for a payload that is
    // not a string.
    long prepare_ext_ctrls(v4l2_ext_controls* req, std::vector<Control*>& found) {
        for (uint32_t i = 0; i < req->count; ++i) {
            v4l2_ext_control& x = req->controls[i];
            req->error_idx = i;
            Control* c = find_control(x.id);
            if (!c || (c->flags & V4L2_CTRL_FLAG_DISABLED)) return -EINVAL;
            if (c->has_payload() && !c->is_string()) {
                // An array needs room for all its elements. elem_size 4 with 3 elements needs 12
                // bytes, so a caller size of 8 gets size 12 back with -ENOSPC.
                const size_t need = static_cast<size_t>(c->elem_size) * c->elems;
                if (x.size < need) {
                    x.size = static_cast<uint32_t>(need);
                    return -ENOSPC;
                }
            }
            found.push_back(c);
        }
        return 0;
    }

    // A string goes back as its text and terminator only, and only into room for both.
    static long string_to_user(const std::vector<uint8_t>& text, uint32_t elem_size, v4l2_ext_control& x) {
        // The text ends at its first zero byte, or at the end of the vector. The caller needs room
        // for that text and one terminator.
        const size_t len = strnlen(reinterpret_cast<const char*>(text.data()), text.size());
        if (x.size < len + 1) {
            // Tells the caller the full element size it must provide.
            x.size = elem_size;
            return -ENOSPC;
        }
        std::memcpy(x.string, text.data(), len);
        x.string[len] = '\0';
        return 0;
    }

    // What a caller's string entry holds, as the kernel reads it: at most maximum + 1 bytes,
    // the last of them taken as the terminator. nullopt: ERANGE.
    static std::optional<std::vector<uint8_t>> string_from_user(const Control& c, const v4l2_ext_control& x) {
        // A zero size has no room for even a terminator.
        if (x.size == 0) return std::nullopt;
        // At most maximum + 1 bytes are read. With maximum 5, "abcdefg" of size 8 is read as
        // "abcdef".
        const size_t size = std::min<uint64_t>(x.size, static_cast<uint64_t>(std::max<int64_t>(c.maximum, 0)) + 1);
        std::vector<uint8_t> text(x.string, x.string + size);
        const uint8_t last = text.back();
        // The last byte read is forced to 0. In that example the text becomes "abcde" and its
        // length reaches maximum while the byte cut off was 'f', so it fails with ERANGE. "abcde"
        // sent with its terminator passes.
        text.back() = 0;
        const size_t len = strnlen(reinterpret_cast<const char*>(text.data()), size);
        if (static_cast<int64_t>(len) == c.maximum && last) return std::nullopt;
        if (static_cast<int64_t>(len) < c.minimum) return std::nullopt;
        const auto step = static_cast<uint32_t>(c.step);
        // The length must fall on minimum + k * step, computed in 32 bits. A step of 0 skips this
        // check.
        if (step && (static_cast<uint32_t>(len) - static_cast<uint32_t>(c.minimum)) % step) return std::nullopt;
        // The stored form is the text with zeros after it, padded or cut to the payload's size.
        text.resize(len);
        text.resize(c.payload.size(), 0);
        return text;
    }

    // The log shows the id and size of each entry. It adds the value only for a non-payload
    // control, in the width that control uses.
    static json logged(const v4l2_ext_control& x, const Control& c) {
        json item = {{"id", uint32_t{x.id}}, {"size", uint32_t{x.size}}};
        if (c.has_payload()) return item;
        if (c.type == V4L2_CTRL_TYPE_INTEGER64) item["value64"] = int64_t{x.value64};
        else item["value"] = int32_t{x.value};
        return item;
    }

    // As the kernel, every failure of a read leaves error_idx at count: nothing says which
    // entry failed.
    long g_ext_ctrls(v4l2_ext_controls* req, CallDetail& detail) {
        std::vector<Control*> found;
        long r = prepare_ext_ctrls(req, found);
        req->error_idx = req->count;
        for (uint32_t i = 0; r == 0 && i < req->count; ++i)
            if (found[i]->flags & V4L2_CTRL_FLAG_WRITE_ONLY) r = -EACCES;
        if (r < 0) return r;
        json items = json::array();
        for (uint32_t i = 0; i < req->count; ++i) {
            v4l2_ext_control& x = req->controls[i];
            const Control& c = *found[i];
            // A string of the control whose length reaches elem_size can still fail with -ENOSPC
            // here. The entries before it have already been filled.
            if (c.is_string()) {
                if (long e = string_to_user(c.payload, c.elem_size, x); e < 0) return e;
            } else if (c.has_payload()) {
                // prepare_ext_ctrls has already made sure the caller's buffer holds the whole
                // payload.
                x.size = static_cast<uint32_t>(c.payload.size());
                std::memcpy(x.ptr, c.payload.data(), c.payload.size());
            } else if (c.type == V4L2_CTRL_TYPE_INTEGER64) {
                x.value64 = c.value;
            } else {
                x.value = static_cast<int32_t>(c.value);
            }
            // The configured report size replaces whatever size this call wrote back.
            if (c.report_size) x.size = *c.report_size;
            items.push_back(logged(x, c));
        }
        detail.fields["which"] = req->which;
        detail.fields["controls"] = items;
        return 0;
    }

    // S_EXT_CTRLS (setter set) and TRY_EXT_CTRLS (null). Nothing is written unless every entry
    // passes the checks; a failed check of a set leaves error_idx at count, a try's points at
    // the entry. Then entries are written in order up to the first that fails (ERANGE for a
    // string out of its rules), and what was settled goes back to the caller.
    long s_ext_ctrls(const OpenFile* setter, v4l2_ext_controls* req, CallDetail& detail) {
        const bool set = setter != nullptr;
        std::vector<Control*> found;
        long r = prepare_ext_ctrls(req, found);
        for (uint32_t i = 0; r == 0 && i < req->count; ++i) {
            const Control& c = *found[i];
            req->error_idx = i;
            if (c.flags & V4L2_CTRL_FLAG_READ_ONLY) r = -EACCES;
            else if (!c.has_payload() && c.is_menu() && !c.menu.contains(static_cast<uint32_t>(req->controls[i].value))) r = -EINVAL;
        }
        if (r < 0) {
            if (set) req->error_idx = req->count;
            return r;
        }
        json items = json::array();
        // When a later entry fails, earlier entries of a set are already stored and their events
        // already sent.
        for (uint32_t i = 0; i < req->count; ++i) {
            v4l2_ext_control& x = req->controls[i];
            Control& c = *found[i];
            req->error_idx = i;
            if (c.is_string()) {
                auto text = string_from_user(c, x);
                if (!text) return -ERANGE;
                // The accepted string is echoed back, cut at its terminator, so the caller sees
                // what was stored.
                if (long e = string_to_user(*text, c.elem_size, x); e < 0) return e;
                if (set) set_payload(c, std::move(*text), setter);
            } else if (c.has_payload()) {
                // Exactly the payload's size is read, which prepare_ext_ctrls made sure the caller
                // provided.
                std::vector<uint8_t> data(x.p_u8, x.p_u8 + c.payload.size());
                x.size = static_cast<uint32_t>(data.size());
                if (set) set_payload(c, std::move(data), setter);
            } else if (c.type == V4L2_CTRL_TYPE_INTEGER64) {
                if (set) set_value(c, x.value64, false, setter);
                // A set reports the value stored after the clamp. A try reports what the clamp
                // would give, without storing it.
                x.value64 = set ? c.value : apply(c, x.value64);
            } else {
                if (set) set_value(c, x.value, false, setter);
                x.value = static_cast<int32_t>(set ? c.value : apply(c, x.value));
            }
            if (c.report_size) x.size = *c.report_size;
            items.push_back(logged(x, c));
        }
        // On success error_idx equals count, as the kernel leaves it.
        req->error_idx = req->count;
        detail.fields["which"] = req->which;
        detail.fields["controls"] = items;
        return 0;
    }

    // A new payload; a change reaches the subscribed files.
    void set_payload(Control& c, std::vector<uint8_t> data, const OpenFile* setter) {
        if (data == c.payload) return;
        c.payload = std::move(data);
        send_control_event(c, V4L2_EVENT_CTRL_CH_VALUE, setter);
    }

    // With minimum 0 and maximum 255, 300 becomes 255. With clamp off, 300 stays 300.
    static int64_t apply(const Control& c, int64_t v) { return c.clamp ? std::clamp(v, c.minimum, c.maximum) : v; }

    // Sets a value as S_EXT_CTRLS and S_CTRL do (false: a menu index the menu lacks); a
    // change reaches the subscribed files.
    bool set_value(Control& c, int64_t v, bool check_menu, const OpenFile* setter) {
        if (check_menu && c.is_menu() && !c.menu.contains(static_cast<uint32_t>(v))) return false;
        const int64_t before = c.value;
        c.value = apply(c, v);
        if (c.value != before) send_control_event(c, V4L2_EVENT_CTRL_CH_VALUE, setter);
        return true;
    }

    // To every file subscribed to the control; the file that set it only when it asked for
    // its own changes.
    void send_control_event(const Control& c, uint32_t changes, const OpenFile* setter) {
        deliver(control_event(c, changes), 0, setter);
    }

    // Pushes into every subscribed file, and calls notify once when at least one event was queued.
    // skip is applied to each receiving file's own sequence.
    void deliver(const v4l2_event& ev, uint32_t skip, const OpenFile* setter) {
        bool queued = false;
        for (auto& [id, f] : files_) {
            const Subscription* sub = f.subscribed(ev.type, ev.id);
            if (!sub) continue;
            if (setter && setter->id == id && !(sub->flags & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK)) continue;
            f.push(ev, skip);
            queued = true;
        }
        if (queued) notify(*this);
    }

    // An event a test makes: a control event starts from the control's state, and any field
    // given replaces it.
    v4l2_event raw_event(const json& e) const {
        const auto type = static_cast<uint32_t>(number(e.value("type", json(V4L2_EVENT_CTRL))));
        const auto id = static_cast<uint32_t>(number(e.value("id", json(0))));
        v4l2_event ev;
        std::memset(&ev, 0, sizeof ev);
        if (const Control* c = type == V4L2_EVENT_CTRL ? find_control(id) : nullptr) ev = control_event(*c, 0);
        ev.type = type;
        ev.id = id;
        // data_hex fills the whole event union first. The named fields below then overwrite parts
        // of it, through the control view, whatever the event type.
        if (e.contains("data_hex")) copy_bytes(ev.u.data, sizeof ev.u.data, hex_to_bytes(e.at("data_hex").get<std::string>()));
        auto& x = ev.u.ctrl;
        // Each given field is parsed as a signed number and cast to the member's own width.
        auto field = [&](const char* key, auto& member) {
            if (e.contains(key)) member = static_cast<std::remove_reference_t<decltype(member)>>(signed_number(e.at(key)));
        };
        field("changes", x.changes);
        // "ctrl_type" stands for the control's type, because "type" already names the event type.
        field("ctrl_type", x.type);
        field("value", x.value);
        // value and value64 share storage, so a given value64 overwrites value.
        field("value64", x.value64);
        field("flags", x.flags);
        field("minimum", x.minimum);
        field("maximum", x.maximum);
        field("step", x.step);
        field("default_value", x.default_value);
        return ev;
    }

    // A control event needs a known control id. Any other type must be listed in "event_types",
    // and V4L2_EVENT_ALL is always refused.
    long subscribe(OpenFile& file, v4l2_event_subscription* sub, CallDetail& detail) {
        detail.fields = {{"type", sub->type}, {"id", sub->id}, {"flags", sub->flags}};
        const Control* c = nullptr;
        if (sub->type == V4L2_EVENT_CTRL) {
            if (!(c = find_control(sub->id))) return -EINVAL;
        } else if (sub->type == V4L2_EVENT_ALL ||
                   std::find(event_types_.begin(), event_types_.end(), sub->type) == event_types_.end()) {
            return -EINVAL;
        }
        // A file with no entry yet gets one here.
        FileEvents& f = files_[file.id];
        // Subscribing again keeps the first subscription, as the kernel does.
        if (f.subscribed(sub->type, sub->id)) return 0;
        f.subscriptions.push_back({sub->type, sub->id, sub->flags});
        // The initial event goes to this file only and always carries FLAGS. It carries VALUE too
        // unless the control is write-only.
        if (c && (sub->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL)) {
            const uint32_t changes =
                V4L2_EVENT_CTRL_CH_FLAGS | (c->flags & V4L2_CTRL_FLAG_WRITE_ONLY ? 0 : V4L2_EVENT_CTRL_CH_VALUE);
            f.push(control_event(*c, changes));
            notify(*this);
        }
        return 0;
    }

    // Always succeeds, even for a subscription that does not exist.
    long unsubscribe(OpenFile& file, v4l2_event_subscription* sub, CallDetail& detail) {
        detail.fields = {{"type", sub->type}, {"id", sub->id}};
        FileEvents& f = files_[file.id];
        // V4L2_EVENT_ALL clears every subscription and every queued event of this file.
        if (sub->type == V4L2_EVENT_ALL) {
            f.subscriptions.clear();
            f.queue.clear();
        } else {
            f.unsubscribe(sub->type, sub->id);
        }
        return 0;
    }

    // An empty queue is ENOENT; a blocking file waits for an event first (up to the bound).
    long dqevent(OpenFile& file, v4l2_event* ev, CallDetail& detail) {
        // The file may have been closed by another thread while this one waited.
        auto it = files_.find(file.id);
        if (it == files_.end()) return -ENOENT;
        FileEvents& f = it->second;
        // A blocking file marks the call as one that would wait. A non-blocking one gets -ENOENT
        // as it stands.
        if (f.queue.empty()) {
            detail.would_block = !(file.flags & O_NONBLOCK);
            return -ENOENT;
        }
        *ev = f.queue.front();
        f.queue.pop_front();
        // pending counts the events still queued after this one.
        ev->pending = static_cast<uint32_t>(f.queue.size());
        detail.fields = {{"type", ev->type}, {"id", ev->id}, {"sequence", ev->sequence}, {"pending", ev->pending}};
        return 0;
    }

    // The legacy query: 32-bit range fields, which only the simple types fill.
    long queryctrl(v4l2_queryctrl* q, CallDetail& detail) {
        detail.fields["id"] = q->id;
        // Takes the same walk or exact lookup as query_ext_ctrl.
        const Control* c =
            q->id & (V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND) ? next_control(q->id) : find_control(q->id);
        if (!c) return -EINVAL;
        std::memset(q, 0, sizeof *q);
        q->id = c->id;
        q->type = c->type;
        q->flags = c->user_flags();
        // Copies into one byte less than the field, so the name always ends in a zero.
        copy_bytes(q->name, sizeof q->name - 1, c->name);
        // Other types, such as INTEGER64 and compounds, report a range of zeros.
        switch (c->type) {
            case V4L2_CTRL_TYPE_INTEGER:
            case V4L2_CTRL_TYPE_BOOLEAN:
            case V4L2_CTRL_TYPE_MENU:
            case V4L2_CTRL_TYPE_INTEGER_MENU:
            case V4L2_CTRL_TYPE_STRING:
            case V4L2_CTRL_TYPE_BITMASK:
                q->minimum = static_cast<int32_t>(c->minimum);
                q->maximum = static_cast<int32_t>(c->maximum);
                q->step = static_cast<int32_t>(c->step);
                q->default_value = static_cast<int32_t>(c->default_value);
                break;
            default: break;
        }
        return 0;
    }

    // Only controls that fit one 32-bit value pass. A write-only control fails with -EACCES.
    long g_ctrl(v4l2_control* x, CallDetail& detail) {
        detail.fields["id"] = x->id;
        const Control* c = find_control(x->id);
        if (!c || !c->is_int()) return -EINVAL;
        if (c->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return -EACCES;
        x->value = static_cast<int32_t>(c->value);
        detail.fields["value"] = x->value;
        return 0;
    }

    // The value is logged as asked, before the clamp.
    long s_ctrl(OpenFile& file, v4l2_control* x, CallDetail& detail) {
        detail.fields = {{"id", x->id}, {"value", x->value}};
        Control* c = find_control(x->id);
        if (!c || !c->is_int()) return -EINVAL;
        if (c->flags & V4L2_CTRL_FLAG_READ_ONLY) return -EACCES;
        // A menu index the menu lacks fails with -EINVAL. The reply then carries the stored value:
        // setting 150 with maximum 100 gives back 100.
        if (!set_value(*c, x->value, true, &file)) return -EINVAL;
        x->value = static_cast<int32_t>(c->value);
        return 0;
    }

    // Returns the first listed format with this fourcc, or null.
    const Format* find_format(uint32_t pixelformat) const {
        for (const auto& f : formats_)
            if (f.pixelformat == pixelformat) return &f;
        return nullptr;
    }
    // A listed format's depth includes any override from the description. An unlisted fourcc uses
    // the built-in table.
    Depth depth_of(uint32_t pixelformat) const {
        const Format* f = find_format(pixelformat);
        return f ? f->depth : pixel_depth(pixelformat);
    }

    // The description's "format", or the first listed format at its first size.
    v4l2_pix_format initial_format(const json& d) const {
        v4l2_pix_format p;
        std::memset(&p, 0, sizeof p);
        p.pixelformat = d.contains("fourcc") || d.contains("code") ? fourcc_of(d)
                        : formats_.empty()                          ? V4L2_PIX_FMT_YUYV
                                                                    : formats_[0].pixelformat;
        const Format* f = find_format(p.pixelformat);
        const FrameSize* first = f && !f->sizes.empty() ? &f->sizes[0] : nullptr;
        p.width = static_cast<uint32_t>(number(d.value("width", json(first ? first->width : 640))));
        p.height = static_cast<uint32_t>(number(d.value("height", json(first ? first->height : 480))));
        p.field = static_cast<uint32_t>(number(d.value("field", json(V4L2_FIELD_NONE))));
        p.colorspace = static_cast<uint32_t>(number(d.value("colorspace", json(V4L2_COLORSPACE_SRGB))));
        // Computed before the description's own overrides are applied. YUYV at 640x480 gives
        // bytesperline 1280 and sizeimage 614400.
        fill_sizes(p, depth_of(p.pixelformat));
        if (d.contains("bytesperline")) p.bytesperline = static_cast<uint32_t>(number(d.at("bytesperline")));
        if (d.contains("sizeimage")) p.sizeimage = static_cast<uint32_t>(number(d.at("sizeimage")));
        return p;
    }

    // Returns the stored format. priv is set to the magic value that marks the extended pix fields
    // as valid.
    long g_fmt(v4l2_format* f) {
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        std::memset(&f->fmt, 0, sizeof f->fmt);
        f->fmt.pix = current_;
        f->fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
        return 0;
    }

    // TRY_FMT and S_FMT: an unknown pixel format becomes the first listed, a size the nearest
    // listed one; lines and image size follow.
    long s_fmt(v4l2_format* f, bool set, CallDetail& detail) {
        v4l2_pix_format& p = f->fmt.pix;
        detail.fields = {{"type", f->type}, {"pixelformat", p.pixelformat}, {"width", p.width}, {"height", p.height}};
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        // A set is refused while buffers are allocated. A try still answers.
        if (set && !buffers_.empty()) return -EBUSY;
        const Format* fmt = find_format(p.pixelformat);
        // With no formats listed, the requested pixel format is kept, and its depth comes from the
        // built-in table.
        if (!fmt && !formats_.empty()) fmt = &formats_[0];
        if (fmt) p.pixelformat = fmt->pixelformat;
        if (fmt && !fmt->sizes.empty()) {
            // Distance is |dw| + |dh|, and on a tie the first listed size wins. Asking for
            // 1000x600 among 640x480 and 1280x720 gives 480 and 400, so 1280x720 is chosen.
            auto distance = [&](const FrameSize& s) {
                return std::llabs(int64_t{s.width} - p.width) + std::llabs(int64_t{s.height} - p.height);
            };
            const FrameSize& best = *std::min_element(fmt->sizes.begin(), fmt->sizes.end(),
                                                      [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
            p.width = best.width;
            p.height = best.height;
        } else {
            // Without listed sizes, each side is kept within 1..kMaxSide.
            p.width = std::clamp<uint32_t>(p.width, 1, kMaxSide);
            p.height = std::clamp<uint32_t>(p.height, 1, kMaxSide);
        }
        p.field = V4L2_FIELD_NONE;
        // The colorspace is the current one, whatever the caller asked for.
        p.colorspace = current_.colorspace;
        p.flags = 0;
        p.ycbcr_enc = 0;
        p.quantization = 0;
        p.xfer_func = 0;
        p.priv = V4L2_PIX_FMT_PRIV_MAGIC;
        fill_sizes(p, depth_of(p.pixelformat));
        if (set) current_ = p;
        return 0;
    }

    // Lists only discrete sizes, by index, for a listed pixel format.
    long enum_framesizes(v4l2_frmsizeenum* s, CallDetail& detail) {
        detail.fields = {{"index", s->index}, {"pixel_format", s->pixel_format}};
        const Format* f = find_format(s->pixel_format);
        if (!f || s->index >= f->sizes.size()) return -EINVAL;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        std::memset(&s->stepwise, 0, sizeof s->stepwise);
        s->discrete = {f->sizes[s->index].width, f->sizes[s->index].height};
        std::memset(s->reserved, 0, sizeof s->reserved);
        return 0;
    }

    // Intervals are found only for an exact listed size of a listed format.
    long enum_frameintervals(v4l2_frmivalenum* i, CallDetail& detail) {
        detail.fields = {{"index", i->index}, {"pixel_format", i->pixel_format}, {"width", i->width}, {"height", i->height}};
        const Format* f = find_format(i->pixel_format);
        const FrameSize* size = f ? f->size(i->width, i->height) : nullptr;
        if (!size || i->index >= size->intervals.size()) return -EINVAL;
        i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        std::memset(&i->stepwise, 0, sizeof i->stepwise);
        i->discrete = size->intervals[i->index];
        std::memset(i->reserved, 0, sizeof i->reserved);
        return 0;
    }

    // Answers only the targets named in the description, with the rectangles given there.
    long g_selection(v4l2_selection* s, CallDetail& detail) {
        detail.fields = {{"type", s->type}, {"target", s->target}};
        if (s->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        auto it = selection_.find(s->target);
        if (it == selection_.end()) return -EINVAL;
        s->flags = 0;
        s->r = it->second;
        std::memset(s->reserved, 0, sizeof s->reserved);
        return 0;
    }

    // The largest width or height S_FMT accepts when a format lists no sizes.
    static constexpr uint32_t kMaxSide = 16384;

    uint32_t capabilities_, device_caps_;
    std::vector<uint8_t> driver_, card_, bus_info_;
    std::vector<Format> formats_;
    // What G_FMT returns. S_FMT replaces it only while no buffers are allocated.
    v4l2_pix_format current_;
    // Keyed by the numeric selection target.
    std::map<uint32_t, v4l2_rect> selection_;
    std::vector<uint32_t> event_types_;  // subscribable besides control events
    // Each entry is created by opened, or by subscribe and unsubscribe when missing, and removed
    // by closed.
    std::map<uint64_t, FileEvents> files_;  // by open file
    std::vector<Control> controls_;  // in the description's order, which a walk follows
    // Maps a control id to its index in controls_. For a repeated id it holds the first index.
    std::unordered_map<uint32_t, size_t> by_id_;
    uint32_t max_buffers_, buffer_length_;
    // Sized by REQBUFS. Its length is the count that map_source and QUERYBUF check indices
    // against.
    std::vector<Buffer> buffers_;
    // Buffer indices in the order QBUF queued them. DQBUF takes from the front.
    std::deque<uint32_t> queue_;
    bool streaming_ = false;
    bool hung_up_ = false;  // as a device the driver unregistered
    // Backs all buffers at once; -1 while none are allocated.
    int memfd_ = -1;
    // This process's own mapping of memfd_, through which dqbuf writes frames.
    uint8_t* shadow_ = nullptr;
    size_t shadow_size_ = 0;
    // Frames from push_frame, served before automatic frames.
    std::deque<Frame> pending_;
    bool auto_frames_ = false;
    std::chrono::microseconds period_{0};
    // When the next automatic frame is due.
    Clock::time_point next_auto_{};
    // The bytes of every automatic frame.
    std::vector<uint8_t> frame_data_;
    // Once set, they replace bytesused and index in every DQBUF reply.
    std::optional<uint32_t> bytesused_override_, index_override_;
    uint32_t sequence_ = 0;
    bool fixed_rate_ = false;
    // The time per frame starts at 1/30, as G_PARM reports it before any S_PARM.
    uint32_t rate_num_ = 1, rate_den_ = 30;
};

}  // namespace

// The description must hold "path". Otherwise the constructor's at() throws.
std::shared_ptr<Device> make_v4l2_capture(const json& description) { return std::make_shared<V4l2Capture>(description); }

}  // namespace fake_kernel
