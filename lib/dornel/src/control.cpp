/*
 * Lists a device's extended controls into a table keyed by normalised name, and reads or writes
 * the current value of one control. query_controls walks ids upward and hands each answer to
 * build_control, which picks a kind from the type and queries the items of menu types. get_control
 * and set_control each relist the table, find the control, shape a value, and fill a single
 * v4l2_ext_control with fill_ext_control. After the ioctl, read_back copies the driver's answer
 * into that value. A payload record points into the value's vector, so the value must stay alive
 * and unresized until the ioctl returns.
 */
#include "dornel/control.hpp"

#include "common/io_error.hpp"
#include "common/text.hpp"
#include "dornel/device.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace dornel {

namespace {

struct TypeName {
    ControlType type;
    std::string_view name;
};

// The only map between type ids and names; an id missing from this table fails in
// control_type_from_id, and build_control then refuses the whole listing.
constexpr TypeName kTypes[] = {
    {ControlType::Integer, "Integer"},
    {ControlType::Boolean, "Boolean"},
    {ControlType::Menu, "Menu"},
    {ControlType::Button, "Button"},
    {ControlType::Integer64, "Integer64"},
    {ControlType::CtrlClass, "CtrlClass"},
    {ControlType::String, "String"},
    {ControlType::Bitmask, "Bitmask"},
    {ControlType::IntegerMenu, "IntegerMenu"},
    {ControlType::U8, "U8"},
    {ControlType::U16, "U16"},
    {ControlType::U32, "U32"},
    {ControlType::AREA, "AREA"},
    {ControlType::RECT, "RECT"},
    {ControlType::HDR10CLLInfo, "HDR10CLLInfo"},
    {ControlType::HDR10MasteringDisplay, "HDR10MasteringDisplay"},
    {ControlType::TrigSeq, "TrigSeq"},
    {ControlType::Point, "Point"},
    {ControlType::H264SPS, "H264SPS"},
    {ControlType::H264PPS, "H264PPS"},
    {ControlType::H264ScalingMatrix, "H264ScalingMatrix"},
    {ControlType::H264SliceParams, "H264SliceParams"},
    {ControlType::H264DecodeParams, "H264DecodeParams"},
    {ControlType::H264PredWeights, "H264PredWeights"},
    {ControlType::FWHTParams, "FWHTParams"},
    {ControlType::VP8Frame, "VP8Frame"},
    {ControlType::MPEG2Quantisation, "MPEG2Quantisation"},
    {ControlType::MPEG2Sequence, "MPEG2Sequence"},
    {ControlType::MPEG2Picture, "MPEG2Picture"},
    {ControlType::VP9CompressedHDR, "VP9CompressedHDR"},
    {ControlType::VP9Frame, "VP9Frame"},
    {ControlType::HEVCSPS, "HEVCSPS"},
    {ControlType::HEVCPPS, "HEVCPPS"},
    {ControlType::HEVCSliceParams, "HEVCSliceParams"},
    {ControlType::HEVCScalingMatrix, "HEVCScalingMatrix"},
    {ControlType::HEVCDecodeParams, "HEVCDecodeParams"},
    {ControlType::AV1Sequence, "AV1Sequence"},
    {ControlType::AV1TileGroupEntry, "AV1TileGroupEntry"},
    {ControlType::AV1Frame, "AV1Frame"},
    {ControlType::AV1FilmGrain, "AV1FilmGrain"},
};

std::string describe_unknown_type(uint32_t id) { return fmt::format("no ControlType has the id {}", id); }

// Letters, or digits and other numbers (categories Nd, Nl, No), count as name characters;
// everything else, underscores included, separates words.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::unexpected<Error> io_failure(int err) { return std::unexpected(Error::from_errno(err)); }

// Menu items from minimum to maximum; EINVAL marks an index without an item.
template <typename Kind, typename Item>
Result<void> query_menu(int fd, uint32_t id, Kind& kind, Item item_of) {
    // Walks minimum through maximum inclusive, passing each index to the driver as a 32-bit value.
    for (int64_t index = kind.minimum; index <= kind.maximum; ++index) {
        v4l2_querymenu menu{};
        menu.id = id;
        menu.index = static_cast<uint32_t>(index);
        if (auto r = v4l2_ioctl(fd, VIDIOC_QUERYMENU, &menu); !r) {
            if (r.error() == EINVAL) continue;
            // Any error other than EINVAL becomes a refusal carrying the errno name, not an I/O
            // error.
            return refuse("Failed to query menu: " + common::errno_name(r.error()));
        }
        auto item = item_of(menu);
        const uint32_t item_index = menu.index;
        // If two items share a name or value, the later index wins in indices, while names or
        // values keep both items.
        kind.indices.insert_or_assign(item, item_index);
        if constexpr (std::is_same_v<Kind, MenuKind>)
            kind.names.insert_or_assign(item_index, std::move(item));
        else
            kind.values.insert_or_assign(item_index, item);
    }
    return {};
}

Result<Control> build_control(int fd, const v4l2_query_ext_ctrl& q) {
    // Capped so that reading q.dims never goes past the fixed array, whatever count the driver
    // reports.
    const uint32_t ndims = std::min<uint32_t>(q.nr_of_dims, V4L2_CTRL_MAX_DIMS);
    std::vector<uint32_t> dims(q.dims, q.dims + ndims);
    auto type = control_type_from_id(q.type);
    if (!type) return refuse("Failed to convert enum: " + describe_unknown_type(type.error()));
    // PlainKind stays in place for every type the switch leaves alone, such as Button, CtrlClass
    // and the compound types.
    Control control{common::fixed_field_text(std::span(reinterpret_cast<const uint8_t*>(q.name), sizeof q.name)), q.id,
                    *type, q.flags, PlainKind{q.elem_size, q.elems, dims}};
    switch (*type) {
        case ControlType::Menu: {
            MenuKind kind{q.minimum, q.maximum, q.default_value, {}, {}};
            auto r = query_menu(fd, q.id, kind, [](const v4l2_querymenu& m) {
                return common::fixed_field_text(std::span(reinterpret_cast<const uint8_t*>(m.name), sizeof m.name));
            });
            if (!r) return std::unexpected(r.error());
            control.kind = std::move(kind);
            break;
        }
        case ControlType::IntegerMenu: {
            IntegerMenuKind kind{q.minimum, q.maximum, q.default_value, {}, {}};
            auto r = query_menu(fd, q.id, kind, [](const v4l2_querymenu& m) { return int64_t{m.value}; });
            if (!r) return std::unexpected(r.error());
            control.kind = std::move(kind);
            break;
        }
        case ControlType::Integer:
        case ControlType::Boolean:
        case ControlType::Integer64:
        case ControlType::String:
        case ControlType::Bitmask:
        case ControlType::U8:
        case ControlType::U16:
        case ControlType::U32:
            control.kind = RangeKind{q.minimum, q.maximum, q.step, q.default_value, q.elem_size, q.elems, dims};
            break;
        default: break;
    }
    return control;
}

Result<const Control*> find(const ControlTable& table, std::string_view name) {
    // The query name is normalised the same way as the keys, so "Brightness" and "brightness" find
    // the same entry; the error message shows the name as given.
    auto it = table.find(normalize_control_name(name));
    if (it == table.end()) return refuse(fmt::format("Control {} not found", name));
    return &it->second;
}

v4l2_ext_controls request_of(v4l2_ext_control* records, uint32_t count) {
    v4l2_ext_controls request{};
    request.which = V4L2_CTRL_WHICH_CUR_VAL;
    request.count = count;
    request.controls = records;
    return request;
}

// Takes the driver's answer back into the value.
void read_back(ControlValue& value, const v4l2_ext_control& record) {
    if (auto* integer = std::get_if<IntegerControlValue>(&value)) {
        // fill_ext_control sets is_64bit for Integer64, so the matching union field of the record
        // is read.
        integer->value = integer->is_64bit ? int64_t{record.value64} : int64_t{record.value};
    } else {
        auto& payload = std::get<Payload>(value);
        // A payload only shrinks, to the size the driver reports; it never grows.
        payload.resize(std::min<size_t>(record.size, payload.size()));
    }
}

}  // namespace

std::expected<ControlType, uint32_t> control_type_from_id(uint32_t id) {
    for (const auto& t : kTypes)
        if (static_cast<uint32_t>(t.type) == id) return t.type;
    return std::unexpected(id);
}

std::string_view control_type_name(ControlType type) {
    for (const auto& t : kTypes)
        if (t.type == type) return t.name;
    return {};
}

// Lowercases with the root locale, then joins the runs of name characters with single underscores,
// dropping separators at either end. "White Balance, Automatic" gives "white_balance_automatic"; a
// name with no name characters gives "".
std::string normalize_control_name(std::string_view name) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    icu::UnicodeString run;
    auto flush = [&] {
        if (run.isEmpty()) return;
        if (!out.empty()) out += '_';
        run.toUTF8String(out);
        run.remove();
    };
    // Steps by code point, so a surrogate pair is read as one character.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        if (is_alphanumeric(c))
            run.append(c);
        else
            flush();
    }
    flush();
    return out;
}

Result<ControlTable> query_controls(int fd) {
    ControlTable table;
    uint32_t previous = 0;
    for (;;) {
        v4l2_query_ext_ctrl query{};
        // Asks for the first control, compound ones included, whose id comes after previous;
        // starting at 0 returns the first control.
        query.id = previous | V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        if (!vidioc_query_ext_ctrl(fd, query)) break;  // EINVAL ends the list
        // A driver must hand out ascending ids; anything else would never end.
        if (query.id <= previous) return refuse("V4L2 returned a control id out of order");
        auto control = build_control(fd, query);
        if (!control) return std::unexpected(control.error());
        std::string key = normalize_control_name(control->name);
        // Controls whose names normalise alike share one key, and the later id replaces the
        // earlier one.
        table.insert_or_assign(std::move(key), std::move(*control));
        previous = query.id;
    }
    return table;
}

Result<ControlValue> empty_for(const Control& control) {
    // A control without a payload is read as an integer, using the 64-bit field only for
    // Integer64.
    if (!control.has_payload()) return IntegerControlValue{0, control.type == ControlType::Integer64};
    return std::visit(
        [](const auto& kind) -> Result<ControlValue> {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, MenuKind> || std::is_same_v<K, IntegerMenuKind>) {
                return refuse("Menu controls do not have a payload");
            } else {
                uint32_t size;
                // The payload is elem_size × elems zero bytes, for example 4 × 16 = 64; a product
                // past 32 bits is refused.
                if (__builtin_mul_overflow(kind.elem_size, kind.elems, &size))
                    return refuse("Control payload size does not fit 32 bits");
                return Payload(size, 0);
            }
        },
        control.kind);
}

Result<void> fill_ext_control(ControlValue& value, const Control& control, v4l2_ext_control& record) {
    // Zeroed so that the union and reserved fields not set below are 0.
    std::memset(&record, 0, sizeof record);
    record.id = control.id;
    if (auto* integer = std::get_if<IntegerControlValue>(&value)) {
        switch (control.type) {
            case ControlType::Integer:
            case ControlType::Boolean:
            case ControlType::Menu:
            case ControlType::Button:
            case ControlType::Bitmask:
            case ControlType::IntegerMenu:
                // Out-of-range values saturate, so 5000000000 becomes INT32_MAX.
                record.value = static_cast<int32_t>(std::clamp<int64_t>(integer->value, INT32_MIN, INT32_MAX));
                return {};
            case ControlType::Integer64:
                record.value64 = integer->value;
                integer->is_64bit = true;
                return {};
            default:
                return refuse(fmt::format("IntegerControlValue with non-integer control type: {}",
                                          control_type_name(control.type)));
        }
    }
    if (!control.has_payload()) return refuse("Control does not have payload");
    auto& payload = std::get<Payload>(value);
    record.size = static_cast<uint32_t>(payload.size());
    // The record borrows the vector's buffer; any resize of payload before the ioctl would leave
    // this pointer dangling.
    record.ptr = payload.data();
    return {};
}

Result<ControlValue> get_control(const Camera& camera, std::string_view name) {
    auto table = query_controls(camera.fd());
    if (!table) return std::unexpected(table.error());
    auto control = find(*table, name);
    if (!control) return std::unexpected(control.error());
    auto value = empty_for(**control);
    if (!value) return value;
    // Left uninitialised because fill_ext_control zeroes it first.
    v4l2_ext_control record;
    if (auto r = fill_ext_control(*value, **control, record); !r) return std::unexpected(r.error());
    auto request = request_of(&record, 1);
    if (auto r = vidioc_g_ext_ctrls(camera.fd(), request); !r) return io_failure(r.error());
    read_back(*value, record);
    return value;
}

Result<int32_t> set_control(const Camera& camera, std::string_view name, int32_t value) {
    auto table = query_controls(camera.fd());
    if (!table) return std::unexpected(table.error());
    auto control = find(*table, name);
    if (!control) return std::unexpected(control.error());
    // Only Boolean, Menu, Bitmask, IntegerMenu and an Integer without payload take an int32 here;
    // Integer64, payload and compound controls are refused.
    switch ((*control)->type) {
        case ControlType::Boolean:
        case ControlType::Menu:
        case ControlType::Bitmask:
        case ControlType::IntegerMenu: break;
        case ControlType::Integer:
            if (!(*control)->has_payload()) break;
            [[fallthrough]];
        default: return refuse(fmt::format("Control {} is an extended control", name));
    }
    ControlValue request_value = IntegerControlValue{value, false};

    // A second full listing: the record is filled from what the driver says now.
    table = query_controls(camera.fd());
    if (!table) return std::unexpected(table.error());
    control = find(*table, name);
    if (!control) return std::unexpected(control.error());
    v4l2_ext_control record;
    if (auto r = fill_ext_control(request_value, **control, record); !r) return std::unexpected(r.error());
    auto request = request_of(&record, 1);
    if (auto r = vidioc_s_ext_ctrls(camera.fd(), request); !r) return io_failure(r.error());
    read_back(request_value, record);
    // Keeps the low 32 bits of what read_back stored, so a value from the 32-bit field comes back
    // unchanged.
    return static_cast<int32_t>(static_cast<uint32_t>(std::get<IntegerControlValue>(request_value).value));
}

Result<std::string> payload_to_string(Payload payload) {
    // Only the bytes before the first NUL are decoded, lossily as UTF-8; a payload with no NUL is
    // refused.
    auto nul = std::find(payload.begin(), payload.end(), uint8_t{0});
    if (nul == payload.end()) return refuse("Failed to find NULL byte for CStr");
    return common::utf8_lossy(std::span<const uint8_t>(payload.data(), static_cast<size_t>(nul - payload.begin())));
}

}  // namespace dornel
