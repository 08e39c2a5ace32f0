// What the V4L2 models share: numbers and texts of descriptions, fixed kernel fields, request names.

#include "v4l2_common.hpp"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>

namespace fake_kernel {

// A string goes through stoull with base 0, so "0x10", "16" and "020" all give 16. A negative JSON
// integer is read as int64 and cast, so -1 becomes 0xFFFFFFFFFFFFFFFF.
uint64_t number(const json& v) {
    if (v.is_string()) return std::stoull(v.get<std::string>(), nullptr, 0);
    if (v.is_number_integer() && v.get<int64_t>() < 0) return static_cast<uint64_t>(v.get<int64_t>());
    return v.get<uint64_t>();
}
// Uses the same base-0 parsing as number but keeps the sign, so "-0x10" gives -16 and a JSON -3
// stays -3.
int64_t signed_number(const json& v) {
    if (v.is_string()) return std::stoll(v.get<std::string>(), nullptr, 0);
    return v.get<int64_t>();
}

std::vector<uint8_t> text_field(const json& d, const std::string& key, const std::string& fallback) {
    // The _hex form wins when both keys are present. This lets a description hold bytes that are
    // not valid text, such as embedded zeros.
    if (d.contains(key + "_hex")) return hex_to_bytes(d.at(key + "_hex").get<std::string>());
    const std::string s = d.value(key, fallback);
    return {s.begin(), s.end()};
}

void copy_bytes(void* dst, size_t n, const std::vector<uint8_t>& src) {
    // Zeroing the whole field first means a shorter source leaves the rest zero. A longer source
    // is cut at n bytes, with no terminator added.
    std::memset(dst, 0, n);
    if (!src.empty()) std::memcpy(dst, src.data(), std::min(n, src.size()));
}

// Requests are matched against the videodev2.h codes; anything not listed is named by hex_request,
// so an unknown request still gets a readable name.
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

uint32_t fourcc_of(const json& f) {
    // A numeric "code" takes precedence over "fourcc", so both may be given and only the number
    // counts.
    if (f.contains("code")) return static_cast<uint32_t>(number(f.at("code")));
    std::string s = f.at("fourcc").get<std::string>();
    // A short name is padded with spaces and a long one truncated before packing. For example,
    // "YU" is packed as "YU  ".
    s.resize(4, ' ');
    uint32_t code = v4l2_fourcc(s[0], s[1], s[2], s[3]);
    // Bit 31 is the big-endian flag that v4l2_fourcc_be also sets, so "big_endian" marks the
    // variant of the same four characters.
    if (f.value("big_endian", false)) code |= 1u << 31;
    return code;
}

}  // namespace fake_kernel
