#pragma once
// The extended controls of a camera, by normalised lower-case name. Nothing is cached: each
// read or write lists every control (menus included) from the device again.

#include "dornel/camera.hpp"
#include "dornel/error.hpp"

#include <linux/videodev2.h>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dornel {

enum class ControlType : uint32_t {
    Integer = 1,
    Boolean = 2,
    Menu = 3,
    Button = 4,
    Integer64 = 5,
    CtrlClass = 6,
    String = 7,
    Bitmask = 8,
    IntegerMenu = 9,
    U8 = 256,
    U16 = 257,
    U32 = 258,
    AREA = 262,
    RECT = 263,
    HDR10CLLInfo = 272,
    HDR10MasteringDisplay = 273,
    TrigSeq = 510,
    Point = 511,
    H264SPS = 512,
    H264PPS = 513,
    H264ScalingMatrix = 514,
    H264SliceParams = 515,
    H264DecodeParams = 516,
    H264PredWeights = 517,
    FWHTParams = 544,
    VP8Frame = 576,
    MPEG2Quantisation = 592,
    MPEG2Sequence = 593,
    MPEG2Picture = 594,
    VP9CompressedHDR = 608,
    VP9Frame = 609,
    HEVCSPS = 624,
    HEVCPPS = 625,
    HEVCSliceParams = 626,
    HEVCScalingMatrix = 627,
    HEVCDecodeParams = 628,
    AV1Sequence = 640,
    AV1TileGroupEntry = 641,
    AV1Frame = 642,
    AV1FilmGrain = 643,
};

// The type for an id of the table, or the id back.
std::expected<ControlType, uint32_t> control_type_from_id(uint32_t id);
std::string_view control_type_name(ControlType type);

struct RangeKind {
    int64_t minimum, maximum;
    uint64_t step;
    int64_t default_value;
    uint32_t elem_size, elems;
    std::vector<uint32_t> dims;
};
struct MenuKind {
    int64_t minimum, maximum, default_value;
    std::map<uint32_t, std::string> names;
    std::map<std::string, uint32_t> indices;
};
struct IntegerMenuKind {
    int64_t minimum, maximum, default_value;
    std::map<uint32_t, int64_t> values;
    std::map<int64_t, uint32_t> indices;
};
struct PlainKind {
    uint32_t elem_size, elems;
    std::vector<uint32_t> dims;
};
using ControlKind = std::variant<RangeKind, MenuKind, IntegerMenuKind, PlainKind>;

struct Control {
    std::string name;
    uint32_t id;
    ControlType type;
    uint32_t flags;
    ControlKind kind;
    bool has_payload() const { return flags & V4L2_CTRL_FLAG_HAS_PAYLOAD; }
};

struct IntegerControlValue {
    int64_t value;
    bool is_64bit;
    bool operator==(const IntegerControlValue&) const = default;
};
using Payload = std::vector<uint8_t>;
using ControlValue = std::variant<IntegerControlValue, Payload>;

using ControlTable = std::map<std::string, Control>;

std::string normalize_control_name(std::string_view name);
Result<ControlTable> query_controls(int fd);
Result<ControlValue> get_control(const Camera& camera, std::string_view name);
// Writes the value; returns the value the driver applied.
Result<int32_t> set_control(const Camera& camera, std::string_view name, int32_t value);
// The text before the first NUL.
Result<std::string> payload_to_string(Payload payload);

// The value that receives `control`.
Result<ControlValue> empty_for(const Control& control);
// Fills `record` to carry `value`; a payload's bytes stay owned by `value`.
Result<void> fill_ext_control(ControlValue& value, const Control& control, v4l2_ext_control& record);

}  // namespace dornel
