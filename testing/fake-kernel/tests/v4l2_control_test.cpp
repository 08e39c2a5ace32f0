// The legacy control ioctls, the size a driver writes back, and many controls.

#include "fk_test.hpp"

#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace fake_kernel_test;

namespace {

// Standard ids name the ordinary controls; the rest are ids used only by this description, each
// matching one entry of controls() by value.
constexpr uint32_t kBrightness = V4L2_CID_BRIGHTNESS, kMenu = V4L2_CID_POWER_LINE_FREQUENCY,
                   kPixelRate = V4L2_CID_PIXEL_RATE, kBlob = 0x009f0a01, kReadOnly = 0x009f0a02,
                   kWriteOnly = 0x009f0a03, kLongName = 0x009f0a04;

// Seven controls, one for each case the tests probe: a stepped integer, a four-element U8 payload
// that reports size 3, a menu whose index 1 has no entry, a 64-bit integer that reports size 8, a
// read-only and a write-only control, and a boolean whose 40-character name is longer than the
// 32-byte name field of v4l2_queryctrl.
json controls() {
    return {
        {{"id", kBrightness},
         {"type", V4L2_CTRL_TYPE_INTEGER},
         {"name", "Brightness"},
         {"min", -10},
         {"max", 100},
         {"step", 2},
         {"default", 50}},
        {{"id", kBlob},
         {"type", V4L2_CTRL_TYPE_U8},
         {"name", "Blob"},
         {"min", 0},
         {"max", 255},
         {"step", 1},
         {"flags", V4L2_CTRL_FLAG_HAS_PAYLOAD},
         {"elem_size", 1},
         {"elems", 4},
         {"dims", {4}},
         {"report_size", 3}},
        {{"id", kMenu},
         {"type", V4L2_CTRL_TYPE_MENU},
         {"name", "Power Line"},
         {"min", 0},
         {"max", 2},
         {"menu", {{{"index", 0}, {"name", "Off"}}, {{"index", 2}, {"name", "60 Hz"}}}}},
        {{"id", kPixelRate},
         {"type", V4L2_CTRL_TYPE_INTEGER64},
         {"name", "Pixel Rate"},
         {"min", 0},
         {"max", 8000000000LL},
         {"default", 5000000000LL},
         {"report_size", 8}},
        {{"id", kReadOnly},
         {"type", V4L2_CTRL_TYPE_INTEGER},
         {"name", "Temperature"},
         {"max", 150},
         {"value", 40},
         {"flags", V4L2_CTRL_FLAG_READ_ONLY}},
        {{"id", kWriteOnly},
         {"type", V4L2_CTRL_TYPE_BUTTON},
         {"name", "Trigger"},
         {"max", 1},
         {"flags", V4L2_CTRL_FLAG_WRITE_ONLY}},
        {{"id", kLongName}, {"type", V4L2_CTRL_TYPE_BOOLEAN}, {"name", std::string(40, 'n')}, {"max", 1}},
    };
}

// Each test gets a fresh description and one open descriptor, fd_, which every ioctl below goes
// through.
class FakeKernelControls : public ::testing::Test {
protected:
    void SetUp() override {
        // The node exists only once a loaded description names it, so the load has to come before
        // the open.
        fk_.load({{"path", kNode}, {"controls", controls()}});
        fd_ = Fd(kNode);
        // A failed open would turn every later ioctl into EBADF, so the test stops here instead.
        ASSERT_GE(fd_.get(), 0);
    }
    FakeKernel fk_;
    Fd fd_;
};

// Pin the layouts of the legacy structs the tests fill field by field, so a header mismatch fails
// the build instead of an ioctl.
static_assert(sizeof(v4l2_queryctrl) == 68);
static_assert(sizeof(v4l2_control) == 8);

TEST_F(FakeKernelControls, TheLegacyQueryWalksInOrderWith32BitRanges) {
    std::vector<uint32_t> walked;
    v4l2_queryctrl q{};
    // Id 0 with the NEXT flag asks for the first control after 0, which starts the walk.
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (ioctl_errno(fd_.get(), VIDIOC_QUERYCTRL, &q) == 0) {
        walked.push_back(q.id);
        // The call returns the bare id of the control it found; setting the flag again asks for
        // the one after it.
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    // The walk ends when no control follows, and that last call fails with EINVAL.
    EXPECT_EQ(errno, EINVAL);
    // Description order, minus kBlob: a payload control is not reported to the legacy query.
    EXPECT_EQ(walked, (std::vector<uint32_t>{kBrightness, kMenu, kPixelRate, kReadOnly, kWriteOnly, kLongName}))
        << "the compound control is left out";

    q = {};
    q.id = kBrightness;
    ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_QUERYCTRL, &q), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(q.name), "Brightness");
    EXPECT_EQ(q.type, static_cast<uint32_t>(V4L2_CTRL_TYPE_INTEGER));
    EXPECT_EQ(q.minimum, -10);
    EXPECT_EQ(q.maximum, 100);
    EXPECT_EQ(q.step, 2);
    EXPECT_EQ(q.default_value, 50);

    q = {};
    q.id = kPixelRate;
    ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_QUERYCTRL, &q), 0);
    EXPECT_EQ(q.type, static_cast<uint32_t>(V4L2_CTRL_TYPE_INTEGER64));
    EXPECT_EQ(q.minimum, 0);
    // All three range fields of v4l2_queryctrl are 32-bit; the 8000000000 maximum does not fit,
    // and each field is expected to read 0 for this control rather than any part of the 64-bit
    // range.
    EXPECT_EQ(q.maximum, 0) << "a 64-bit range does not fit";
    EXPECT_EQ(q.default_value, 0);

    q = {};
    q.id = kLongName;
    ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_QUERYCTRL, &q), 0);
    // 40 characters go into a 32-byte field: 31 are kept and the last byte holds the terminator.
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(q.name)), 31u) << "cut and terminated";

    q = {};
    // An id that no entry of the description has.
    q.id = 0x00980999;
    EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_QUERYCTRL, &q), EINVAL);
    // Failed calls are logged too: 7 from the walk (6 controls, then the EINVAL), plus the 4
    // single queries, make 11.
    EXPECT_EQ(fk_.ops(kNode, {"VIDIOC_QUERYCTRL"}).size(), 11u);
}

TEST_F(FakeKernelControls, GetAndSetOneValueAsTheKernelDoes) {
    struct Case {
        const char* what;
        uint32_t id;
        int32_t value;
        int get_errno, set_errno;
        int32_t after;  // the value a get returns after the set
    };
    // The cases run in order on one node and share its state: 500 is clamped to the maximum 100,
    // the missing menu index expects 2 because the case before set it, and the legacy calls refuse
    // the 64-bit and payload controls with EINVAL.
    const Case cases[] = {
        {"an integer", kBrightness, 60, 0, 0, 60},
        {"an integer clamped", kBrightness, 500, 0, 0, 100},
        {"a menu index", kMenu, 2, 0, 0, 2},
        {"a menu index it lacks", kMenu, 1, 0, EINVAL, 2},
        {"a 64-bit control", kPixelRate, 1, EINVAL, EINVAL, 0},
        {"a payload control", kBlob, 1, EINVAL, EINVAL, 0},
        {"a read-only control", kReadOnly, 1, 0, EACCES, 40},
        {"a write-only control", kWriteOnly, 1, EACCES, 0, 0},
        {"an unknown control", 0x00980999, 1, EINVAL, EINVAL, 0},
    };
    for (const auto& c : cases) {
        // Set first, then read back, so after is what the set left in place.
        v4l2_control x{c.id, c.value};
        EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_S_CTRL, &x), c.set_errno) << c.what;
        // -1 matches no expected after value, so a successful get that left the field alone cannot
        // pass by chance.
        x = {c.id, -1};
        EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_G_CTRL, &x), c.get_errno) << c.what;
        if (c.get_errno == 0) {
            EXPECT_EQ(x.value, c.after) << c.what;
        }
    }
    // The node's state keys controls by decimal id; the clamped 100 was stored, not the requested
    // 500.
    EXPECT_EQ(fk_.state(kNode)["controls"][std::to_string(kBrightness)], 100);
    const json sets = fk_.calls(kNode);
    // Entry 0 is the open from SetUp; the first set follows it, logged with its id and the value
    // as requested.
    ASSERT_EQ(sets[0]["op"], "open");
    EXPECT_EQ(sets[1]["op"], "VIDIOC_S_CTRL");
    EXPECT_EQ(sets[1]["id"], kBrightness);
    EXPECT_EQ(sets[1]["value"], 60);
}

// The caller passes 4 bytes for the U8 control and size 0 for the 64-bit one; the driver writes
// back 3 and 8, the report_size of each.
TEST_F(FakeKernelControls, ADriverMayRewriteTheSizeOfAnEntry) {
    uint8_t blob[4] = {1, 2, 3, 4};
    v4l2_ext_control x[3] = {};
    x[0].id = kBlob;
    x[0].size = sizeof blob;
    x[0].p_u8 = blob;
    x[1].id = kPixelRate;
    x[1].size = 0;
    x[2].id = kBrightness;
    // Brightness gets value 0, which lies in -10..100 and on the step of 2 counted from -10.
    x[2].size = 0;
    v4l2_ext_controls req{};
    req.which = V4L2_CTRL_WHICH_CUR_VAL;
    req.count = 3;
    req.controls = x;
    ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_S_EXT_CTRLS, &req), 0);
    EXPECT_EQ(x[0].size, 3u);
    EXPECT_EQ(x[1].size, 8u);
    EXPECT_EQ(x[2].size, 0u) << "a control without report_size leaves it";
    // Put back the sizes the caller passes, so the get is seen to rewrite them itself rather than
    // keep what the set left.
    x[0].size = sizeof blob;
    x[1].size = 0;
    ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_G_EXT_CTRLS, &req), 0);
    EXPECT_EQ(x[0].size, 3u);
    EXPECT_EQ(x[1].size, 8u);
}

TEST(FakeKernelManyControls, AThousandControlsLoadAndAnswerQuickly) {
    FakeKernel fk;
    // Offsets (i * 7919) % 1000 hit each of 0..999 once, since 7919 shares no factor with 1000; i
    // = 1 gives 919 and i = 2 gives 838, so ids fall as well as rise. Each value is its own index
    // i.
    json many = json::array();
    // Ids not in ascending order: the walk keeps the description's order.
    for (uint32_t i = 0; i < 1000; ++i)
        many.push_back(
            {{"id", 0x009a0000 + (i * 7919) % 1000}, {"type", V4L2_CTRL_TYPE_INTEGER}, {"max", 1000}, {"value", i}});
    // The two-second bound at the end covers the load, the full walk and a thousand gets.
    const auto start = std::chrono::steady_clock::now();
    fk.load({{"path", kNode}, {"controls", many}});
    Fd fd(kNode);
    // Clear what load and open logged, then turn logging off, so the empty log checked later
    // proves nothing was recorded.
    fk.clear_log();
    fk.set_call_log(false);
    size_t walked = 0;
    v4l2_query_ext_ctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (ioctl_errno(fd.get(), VIDIOC_QUERY_EXT_CTRL, &q) == 0) {
        // The n-th id of the walk must be the n-th described id, not the n-th smallest.
        EXPECT_EQ(q.id, many[walked]["id"]) << walked;
        ++walked;
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    EXPECT_EQ(walked, 1000u);
    for (uint32_t i = 0; i < 1000; ++i) {
        // Each control reads back as its own index, so no two ids were mixed up.
        v4l2_control x{many[i]["id"].get<uint32_t>(), 0};
        ASSERT_EQ(ioctl_errno(fd.get(), VIDIOC_G_CTRL, &x), 0);
        EXPECT_EQ(x.value, static_cast<int32_t>(i));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(fk.calls(kNode).empty()) << "nothing logged while the log is off";
    // Once logging is back on, exactly the next call is recorded.
    fk.set_call_log(true);
    v4l2_control x{0x009a0000, 0};
    ioctl(fd.get(), VIDIOC_G_CTRL, &x);
    EXPECT_EQ(fk.ops(kNode), std::vector<std::string>{"VIDIOC_G_CTRL"});
    fk.set_call_log(false);
    // Logging is left off before the reset, so the open logged afterwards shows that the reset
    // turns it back on.
    fk_reset();
    fk.load({{"path", kNode}});
    Fd again(kNode);
    EXPECT_EQ(fk.ops(kNode), std::vector<std::string>{"open"}) << "a reset logs again";
}

}  // namespace

namespace {

// call_log in a description switches logging, and a description with a bad value must change
// nothing at all.
TEST(FakeKernelCallLog, ADescriptionTurnsTheLogOffAndOn) {
    FakeKernel fk;
    fk.load({{"devices", {{{"path", kNode}}}}, {"call_log", false}});
    // The temporary Fd opens the node and closes it at once; neither call is logged.
    Fd(kNode).get();
    EXPECT_TRUE(fk.calls(kNode).empty()) << "nothing logged while the log is off";
    // call_log must be a boolean; the string gets the whole description refused, and the reason is
    // kept for fk_last_error.
    EXPECT_THROW(fk.load({{"devices", {{{"path", "/dev/fk-other"}}}}, {"call_log", "yes"}}), std::runtime_error);
    EXPECT_NE(fk_last_error(), nullptr);
    Fd(kNode).get();
    EXPECT_TRUE(fk.calls(kNode).empty()) << "a refused description leaves the log as it was";
    EXPECT_EQ(::access("/dev/fk-other", F_OK), -1) << "and adds none of its devices";
    // An empty device list still applies call_log, so this turns logging on without adding a node.
    fk.load({{"devices", json::array()}, {"call_log", true}});
    Fd(kNode).get();
    EXPECT_EQ(fk.ops(kNode, {"open"}), std::vector<std::string>{"open"});
}

}  // namespace
