/*
 * Tests the V4L2 control layer against FakeKernel: name normalisation, control type ids, building
 * the control table by walking VIDIOC_QUERY_EXT_CTRL with the next flags, and reading and writing
 * values by name through get_control and set_control. sensor_controls describes one node with
 * controls of many kinds, and ControlFixture loads it without formats and opens a Camera for the
 * TEST_F cases. The remaining tests call empty_for, fill_ext_control and payload_to_string
 * directly on hand-built controls and payloads.
 */
#include "dornel/control.hpp"

#include "fake_kernel.hpp"
#include "testing/camera_node.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>

using dornel::Camera;
using dornel::ControlType;
using dornel::Error;
using dornel::IntegerControlValue;
using dornel::Payload;
using fake_kernel::FakeKernel;
using nlohmann::json;

namespace {

const std::string kNode = "/dev/video0";

// Extra keys are copied over the three basic ones, so they can also replace id, type or name.
json control(uint32_t id, uint32_t type, const std::string& name, json extra = json::object()) {
    json c = {{"id", id}, {"type", type}, {"name", name}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
}

json sensor_controls() {
    // Ids rise through the list, as the table walk requires. Gain and GAIN normalise to the same
    // key, the menu has no item 2, the integer menu holds a negative value, Pixel Rate exceeds 32
    // bits, and LUT is a 2 by 3 array of one-byte elements with a payload.
    return json::array({
        control(0x980001, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls", {{"flags", V4L2_CTRL_FLAG_READ_ONLY}}),
        control(0x980900, V4L2_CTRL_TYPE_INTEGER, "Brightness", {{"min", 0}, {"max", 255}, {"value", 128}}),
        control(0x980913, V4L2_CTRL_TYPE_INTEGER, "Gain", {{"max", 10}, {"value", 1}}),
        control(0x980914, V4L2_CTRL_TYPE_INTEGER, "GAIN", {{"max", 10}, {"value", 2}}),
        control(0x980918, V4L2_CTRL_TYPE_MENU, "Power Line Frequency",
                {{"min", 0},
                 {"max", 3},
                 {"value", 1},
                 {"menu",
                  {{{"index", 0}, {"name", "Disabled"}},
                   {{"index", 1}, {"name", "50 Hz"}},
                   {{"index", 3}, {"name", "Auto"}}}}}),
        control(0x9a0902, V4L2_CTRL_TYPE_INTEGER, "Exposure Time, Absolute",
                {{"min", 1}, {"max", 5000}, {"value", 300}}),
        control(
            0x9f0901, V4L2_CTRL_TYPE_INTEGER_MENU, "Link Frequency",
            {{"min", 0}, {"max", 1}, {"menu", {{{"index", 0}, {"value", 450000000}}, {{"index", 1}, {"value", -5}}}}}),
        control(0x9f0902, V4L2_CTRL_TYPE_INTEGER64, "Pixel Rate",
                {{"min", 0}, {"max", 1ll << 42}, {"value", 1ll << 40}}),
        control(0x9f0903, V4L2_CTRL_TYPE_INTEGER, "Pattern Generator", {{"min", 0}, {"max", 5}, {"value", 0}}),
        test_helpers::sensor_type_control("IMX577", V4L2_CTRL_FLAG_READ_ONLY),
        control(0x9f0905, V4L2_CTRL_TYPE_BITMASK, "Flip Bits", {{"max", 3}}),
        control(
            0x9f0906, V4L2_CTRL_TYPE_U8, "LUT",
            {{"flags", V4L2_CTRL_FLAG_HAS_PAYLOAD}, {"elem_size", 1}, {"elems", 6}, {"dims", {2, 3}}, {"max", 255}}),
    });
}

// The fake kernel lives for the whole test, so the camera opened by load stays backed by it;
// camera stays empty until load runs.
struct ControlFixture : ::testing::Test {
    FakeKernel fk;
    std::optional<Camera> camera;
    void load(json controls) {
        fk.load(test_helpers::CameraNode(kNode).formats(json::array()).controls(controls));
        auto opened = Camera::open(kNode);
        // A failing ASSERT_TRUE here returns only from load, not from the test, leaving camera
        // empty.
        ASSERT_TRUE(opened);
        camera.emplace(std::move(*opened));
    }
};

}  // namespace

TEST(NormalizeControlName, Table) {
    // Together the expected outputs show the rule: full Unicode lower-casing, every run of
    // characters that are neither letters nor numbers becomes one underscore, and such runs at
    // either end are dropped. So " (Gain)" gives gain, and "!!" gives the empty string.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Exposure Time, Absolute", "exposure_time_absolute"},
        {" (Gain)", "gain"},
        {"Sensor Type", "sensor_type"},
        {"sensor_type", "sensor_type"},
        {"sensor type", "sensor_type"},
        {"a--b__c", "a_b_c"},
        {"", ""},
        {"!!", ""},
        {"\xC3\x84"
         "BC D\xC3\xA9"
         "f",
         "\xC3\xA4"
         "bc_d\xC3\xA9"
         "f"},                                                                     // Äbc déf
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // capital sharp s
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"Mode \xE2\x85\xAB", "mode_\xE2\x85\xBB"},                                // roman numeral: letter number
        {"x\xC2\xBDy", "x\xC2\xBDy"},                                              // vulgar fraction: other number
        {"Gain\xC2\xA0(dB)", "gain_db"},                                           // no-break space separates
    };
    for (const auto& c : cases) EXPECT_EQ(dornel::normalize_control_name(c.in), c.out) << c.in;
}

TEST(ControlType, FromIdTable) {
    for (uint32_t id : {1u,   9u,   256u, 258u, 262u, 263u, 272u, 273u, 510u, 517u,
                        544u, 576u, 592u, 594u, 608u, 609u, 624u, 628u, 640u, 643u}) {
        auto type = dornel::control_type_from_id(id);
        ASSERT_TRUE(type) << id;
        EXPECT_EQ(static_cast<uint32_t>(*type), id);
        EXPECT_FALSE(dornel::control_type_name(*type).empty());
    }
    // Ids in the gaps between known types come back as the error value itself.
    for (uint32_t id : {0u, 10u, 259u, 264u, 518u, 644u}) EXPECT_EQ(dornel::control_type_from_id(id).error(), id);
    EXPECT_EQ(dornel::control_type_name(ControlType::CtrlClass), "CtrlClass");
    EXPECT_EQ(dornel::control_type_name(ControlType::MPEG2Quantisation), "MPEG2Quantisation");
}

TEST_F(ControlFixture, QueryControlsBuildsTheTable) {
    load(sensor_controls());
    auto table = dornel::query_controls(camera->fd());
    ASSERT_TRUE(table) << table.error().debug();
    std::vector<std::string> keys;
    for (const auto& [k, _] : *table) keys.push_back(k);
    // Keys are normalised names in sorted order: eleven for twelve controls, because Gain and GAIN
    // collide.
    EXPECT_EQ(keys, (std::vector<std::string>{"brightness", "exposure_time_absolute", "flip_bits", "gain",
                                              "link_frequency", "lut", "pattern_generator", "pixel_rate",
                                              "power_line_frequency", "sensor_type", "user_controls"}));
    EXPECT_EQ(table->at("gain").id, 0x980914u) << "the later control with the same key wins";
    EXPECT_TRUE(std::holds_alternative<dornel::PlainKind>(table->at("user_controls").kind));

    // Item 2, whose query fails in the fake, is absent from both maps, and indices is the inverse
    // of names.
    const auto& menu = std::get<dornel::MenuKind>(table->at("power_line_frequency").kind);
    EXPECT_EQ(menu.names, (std::map<uint32_t, std::string>{{0, "Disabled"}, {1, "50 Hz"}, {3, "Auto"}}));
    EXPECT_EQ(menu.indices.at("Auto"), 3u);
    const auto& imenu = std::get<dornel::IntegerMenuKind>(table->at("link_frequency").kind);
    EXPECT_EQ(imenu.values, (std::map<uint32_t, int64_t>{{0, 450000000}, {1, -5}}));
    // The integer menu's indices are keyed by value, so -5 maps back to index 1.
    EXPECT_EQ(imenu.indices.at(-5), 1u);

    const auto& range = std::get<dornel::RangeKind>(table->at("brightness").kind);
    EXPECT_EQ(range.maximum, 255);
    EXPECT_EQ(range.step, 1u);
    const auto& lut = std::get<dornel::RangeKind>(table->at("lut").kind);
    EXPECT_EQ(lut.dims, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(lut.elems, 6u);

    const auto calls = fk.calls(kNode);
    // The walk starts from id 0 with both next flags, then asks again with each returned id plus
    // the flags, until the listing fails.
    const uint32_t next = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    std::vector<uint32_t> asked;
    for (const auto& c : calls)
        if (c["op"] == "VIDIOC_QUERY_EXT_CTRL") asked.push_back(c["id"]);
    ASSERT_EQ(asked.size(), 13u) << "twelve controls and the end of the list";
    EXPECT_EQ(asked[0], next);
    EXPECT_EQ(asked[1], 0x980001u | next);
    // Every menu index from min to max inclusive is queried, the missing one included.
    std::vector<uint32_t> menu_indices;
    for (const auto& c : calls)
        if (c["op"] == "VIDIOC_QUERYMENU" && c["id"] == 0x980918) menu_indices.push_back(c["index"]);
    EXPECT_EQ(menu_indices, (std::vector<uint32_t>{0, 1, 2, 3})) << "the maximum itself is asked";
}

TEST_F(ControlFixture, RefusedListings) {
    // Each listing is fatal for the whole table: an unknown type id, a menu item query failing
    // with EIO (unlike an absent item, which is skipped), and an id that repeats or falls.
    struct Case {
        json controls;
        std::string text;
    } cases[] = {
        {json::array({control(0x980900, 264, "Area")}), "Failed to convert enum: no ControlType has the id 264"},
        {json::array({control(0x980918, V4L2_CTRL_TYPE_MENU, "Menu",
                              {{"max", 3}, {"menu", {{{"index", 0}, {"name", "a"}}}}, {"menu_errno", {{"1", EIO}}}})}),
         "Failed to query menu: EIO"},
        {json::array({control(0x980905, 1, "B"), control(0x980903, 1, "A")}),
         "V4L2 returned a control id out of order"},
        {json::array({control(0x980905, 1, "B"), control(0x980905, 1, "B again")}),
         "V4L2 returned a control id out of order"},
    };
    for (const auto& c : cases) {
        FakeKernel fk;
        // These nodes are loaded raw, without the default formats or buffers.
        fk.load({{"path", kNode}, {"controls", c.controls}});
        auto cam = Camera::open(kNode);
        ASSERT_TRUE(cam);
        auto table = dornel::query_controls(cam->fd());
        ASSERT_FALSE(table) << c.text;
        EXPECT_EQ(table.error().debug(), "Refused(\"" + c.text + "\")");
        // get_control builds the table before looking at the name, so it meets the same refusal
        // and never reaches the lookup.
        auto value = dornel::get_control(*cam, "b");
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().text(), c.text) << "every read fails the same way";
    }
}

TEST_F(ControlFixture, GetControlValues) {
    load(sensor_controls());
    // Lookup normalises the requested name, so spaces and capitals still match.
    EXPECT_EQ(std::get<IntegerControlValue>(*dornel::get_control(*camera, "Brightness")),
              (IntegerControlValue{128, false}));
    EXPECT_EQ(std::get<IntegerControlValue>(*dornel::get_control(*camera, "exposure time absolute")),
              (IntegerControlValue{300, false}));
    // A 64-bit control comes back with is_64bit set.
    EXPECT_EQ(std::get<IntegerControlValue>(*dornel::get_control(*camera, "Pixel Rate")),
              (IntegerControlValue{1ll << 40, true}));
    // gain finds GAIN, the later of the two colliding controls.
    EXPECT_EQ(std::get<IntegerControlValue>(*dornel::get_control(*camera, "gain")), (IntegerControlValue{2, false}));

    auto sensor = dornel::get_control(*camera, "sensor_type");
    ASSERT_TRUE(sensor) << sensor.error().debug();
    const auto& payload = std::get<Payload>(*sensor);
    // The string control's whole payload is returned, and its text stops at the NUL inside it.
    EXPECT_EQ(payload.size(), 32u);
    EXPECT_EQ(*dornel::payload_to_string(payload), "IMX577");

    auto lut = dornel::get_control(*camera, "LUT");
    ASSERT_TRUE(lut);
    EXPECT_EQ(std::get<Payload>(*lut).size(), 6u);
}

TEST_F(ControlFixture, GetControlRefusalsAndFailures) {
    load(sensor_controls());
    auto missing = dornel::get_control(*camera, "Foo Bar");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().debug(), "Refused(\"Control Foo Bar not found\")");
    // A control class has no value, so the read is refused with its type named.
    auto cls = dornel::get_control(*camera, "User Controls");
    ASSERT_FALSE(cls);
    EXPECT_EQ(cls.error().text(), "IntegerControlValue with non-integer control type: CtrlClass");

    fk.inject(kNode, "VIDIOC_G_EXT_CTRLS", 1, EIO);
    auto failed = dornel::get_control(*camera, "brightness");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().io_error()->raw_os_error(), EIO);

    // ENOTTY on the very first query ends the walk before any control, so the failure is the
    // lookup's refusal rather than an I/O error.
    fk.inject(kNode, "VIDIOC_QUERY_EXT_CTRL", 1, ENOTTY);
    auto none = dornel::get_control(*camera, "brightness");
    ASSERT_FALSE(none) << "a listing that fails at once is an empty table";
    EXPECT_EQ(none.error().text(), "Control brightness not found");
}

TEST_F(ControlFixture, SetControlReturnsTheAppliedValue) {
    load(sensor_controls());
    fk.clear_log();
    // 6 is above Pattern Generator's maximum of 5, and the value returned is the one the driver
    // reports after the write.
    auto set = dornel::set_control(*camera, "pattern_generator", 6);
    ASSERT_TRUE(set) << set.error().debug();
    EXPECT_EQ(*set, 5) << "the driver clamps to its range";
    EXPECT_EQ(fk.state(kNode)["controls"][std::to_string(0x9f0903)], 5);
    // Thirteen queries per listing, which is twelve controls and the end marker.
    EXPECT_EQ(fk.ops(kNode, {"VIDIOC_QUERY_EXT_CTRL"}).size(), 26u) << "two full listings";
    const auto calls = fk.calls(kNode);
    const auto& write = calls.back();
    EXPECT_EQ(write["op"], "VIDIOC_S_EXT_CTRLS");
    EXPECT_EQ(write["which"], 0);
    EXPECT_EQ(write["controls"].size(), 1u);

    EXPECT_EQ(*dornel::set_control(*camera, "Power Line Frequency", 3), 3);
    EXPECT_EQ(*dornel::set_control(*camera, "flip bits", 2), 2);
    EXPECT_EQ(*dornel::set_control(*camera, "Link Frequency", 1), 1);
    // -7 clamps to Brightness's minimum of 0.
    EXPECT_EQ(*dornel::set_control(*camera, "Brightness", -7), 0);
}

TEST_F(ControlFixture, SetControlRefusalsAndFailures) {
    load(sensor_controls());
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"Pixel Rate", "Control Pixel Rate is an extended control"},
        {"sensor_type", "Control sensor_type is an extended control"},
        {"LUT", "Control LUT is an extended control"},
        {"User Controls", "Control User Controls is an extended control"},
        {"Nope", "Control Nope not found"},
    };
    for (const auto& c : cases) {
        fk.clear_log();
        auto set = dornel::set_control(*camera, c.name, 1);
        ASSERT_FALSE(set) << c.name;
        EXPECT_EQ(set.error().text(), c.text);
        EXPECT_TRUE(fk.ops(kNode, {"VIDIOC_S_EXT_CTRLS"}).empty());
    }
    // The injected EBUSY is used up by the next write alone.
    fk.inject(kNode, "VIDIOC_S_EXT_CTRLS", 1, EBUSY);
    auto busy = dornel::set_control(*camera, "brightness", 3);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().io_error()->raw_os_error(), EBUSY);
    // Index 2 passes set_control's own checks and reaches the driver, whose EINVAL comes back as
    // an I/O error.
    auto bad_menu = dornel::set_control(*camera, "Power Line Frequency", 2);
    ASSERT_FALSE(bad_menu) << "the driver refuses an index without an item";
    EXPECT_EQ(bad_menu.error().io_error()->raw_os_error(), EINVAL);
}

TEST(ControlValue, EmptyForAndFill) {
    dornel::Control integer{"gain", 1, ControlType::Integer, 0, dornel::RangeKind{0, 10, 1, 0, 4, 1, {}}};
    dornel::Control int64{"rate", 2, ControlType::Integer64, 0, dornel::RangeKind{0, 10, 1, 0, 8, 1, {}}};
    dornel::Control text{"s", 3, ControlType::String, V4L2_CTRL_FLAG_HAS_PAYLOAD,
                         dornel::RangeKind{0, 7, 1, 0, 8, 2, {}}};
    // The menu carries the payload flag too, yet empty_for refuses menus by type.
    dornel::Control menu{"m", 4, ControlType::Menu, V4L2_CTRL_FLAG_HAS_PAYLOAD, dornel::MenuKind{}};
    dornel::Control area{"a", 5, ControlType::AREA, 0, dornel::PlainKind{8, 1, {}}};

    EXPECT_EQ(std::get<IntegerControlValue>(*dornel::empty_for(integer)), (IntegerControlValue{0, false}));
    EXPECT_EQ(std::get<IntegerControlValue>(*dornel::empty_for(int64)), (IntegerControlValue{0, true}));
    EXPECT_EQ(std::get<Payload>(*dornel::empty_for(text)).size(), 16u);
    EXPECT_EQ(dornel::empty_for(menu).error().text(), "Menu controls do not have a payload");

    v4l2_ext_control record;
    // A 32-bit control clamps an out-of-range value to INT32_MAX or INT32_MIN instead of wrapping.
    dornel::ControlValue big = IntegerControlValue{1ll << 40, false};
    ASSERT_TRUE(dornel::fill_ext_control(big, integer, record));
    EXPECT_EQ(record.value, INT32_MAX) << "clamped into 32 bits";
    dornel::ControlValue low = IntegerControlValue{-(1ll << 40), false};
    ASSERT_TRUE(dornel::fill_ext_control(low, integer, record));
    EXPECT_EQ(record.value, INT32_MIN);
    dornel::ControlValue wide = IntegerControlValue{1ll << 40, false};
    // Filling a 64-bit control writes value64 and marks the value itself as 64-bit, though it was
    // built with false.
    ASSERT_TRUE(dornel::fill_ext_control(wide, int64, record));
    EXPECT_EQ(record.value64, 1ll << 40);
    EXPECT_TRUE(std::get<IntegerControlValue>(wide).is_64bit);
    EXPECT_EQ(dornel::fill_ext_control(wide, area, record).error().text(),
              "IntegerControlValue with non-integer control type: AREA");
    // A payload needs a control with the payload flag. For one that has it, the record's size is
    // the vector's and ptr points at the vector's own bytes, so the vector must outlive the
    // record's use.
    dornel::ControlValue bytes = Payload(16, 0);
    EXPECT_EQ(dornel::fill_ext_control(bytes, integer, record).error().text(), "Control does not have payload");
    ASSERT_TRUE(dornel::fill_ext_control(bytes, text, record));
    EXPECT_EQ(record.size, 16u);
    EXPECT_EQ(record.ptr, std::get<Payload>(bytes).data());
}

TEST(PayloadToString, Table) {
    // Text ends at the first NUL and later bytes are ignored, invalid UTF-8 becomes the
    // replacement character, and a payload with no NUL at all is refused.
    EXPECT_EQ(*dornel::payload_to_string({'I', 'M', 'X', 0, 'z'}), "IMX");
    EXPECT_EQ(*dornel::payload_to_string({0}), "");
    EXPECT_EQ(*dornel::payload_to_string({'a', 0xFF, 0}), "a\xEF\xBF\xBD");
    EXPECT_EQ(dornel::payload_to_string({'a', 'b'}).error().text(), "Failed to find NULL byte for CStr");
}
