// Formats, frame sizes and intervals, and selection rectangles of the V4L2 model.

#include "fk_test.hpp"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <string>
#include <vector>

using namespace fake_kernel_test;

namespace {

// YUYV has two sizes with frame intervals, NV12 one size without intervals, and MJPG no sizes at
// all; only the crop and crop-bounds selection targets are described.
json camera() {
    return {{"path", kNode},
            {"formats",
             {{{"fourcc", "YUYV"},
               {"description", "YUYV 4:2:2"},
               {"sizes",
                {{{"width", 640}, {"height", 480}, {"intervals", {{1, 30}, {1, 15}}}},
                 {{"width", 1920}, {"height", 1080}, {"intervals", {{1, 30}}}}}}},
              {{"fourcc", "NV12"}, {"sizes", {{{"width", 1280}, {"height", 720}}}}},
              {{"fourcc", "MJPG"}}}},
            {"selection",
             {{"crop", {{"left", 8}, {"top", 4}, {"width", 1904}, {"height", 1072}}},
              {"crop_bounds", {{"width", 1920}, {"height", 1080}}}}}};
}

// Each test loads the camera afresh and opens one descriptor; the helpers wrap the capture-type
// ioctls on it.
class FakeKernelFormat : public ::testing::Test {
protected:
    void SetUp() override {
        fk_.load(camera());
        fd_ = Fd(kNode);
        ASSERT_GE(fd_.get(), 0);
    }
    v4l2_pix_format current() {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_G_FMT, &f), 0);
        return f.fmt.pix;
    }
    // A capture format request; V4L2_FIELD_ANY lets the driver pick, and every adjusted result
    // below comes back as V4L2_FIELD_NONE.
    static v4l2_format request(uint32_t fourcc, uint32_t width, uint32_t height) {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.pixelformat = fourcc;
        f.fmt.pix.width = width;
        f.fmt.pix.height = height;
        f.fmt.pix.field = V4L2_FIELD_ANY;
        return f;
    }
    // Asks for count MMAP capture buffers; a count of 0 frees them.
    int reqbufs(uint32_t count) {
        v4l2_requestbuffers r{};
        r.count = count;
        r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r.memory = V4L2_MEMORY_MMAP;
        return ioctl_errno(fd_.get(), VIDIOC_REQBUFS, &r);
    }

    FakeKernel fk_;
    Fd fd_;
};

TEST_F(FakeKernelFormat, TheFirstListedFormatAtItsFirstSizeIsCurrent) {
    const v4l2_pix_format p = current();
    EXPECT_EQ(p.pixelformat, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(p.width, 640u);
    EXPECT_EQ(p.height, 480u);
    EXPECT_EQ(p.field, static_cast<uint32_t>(V4L2_FIELD_NONE));
    // YUYV takes 2 bytes a pixel: 640 × 2 = 1280 bytes a line, and 1280 × 480 = 614400 bytes a
    // frame.
    EXPECT_EQ(p.bytesperline, 1280u);
    EXPECT_EQ(p.sizeimage, 614400u);

    FakeKernel fk;
    // A format entry fixes the current format directly, even RG12, which the formats list lacks.
    fk.load({{"path", "/dev/fk-video1"},
             {"formats", {{{"fourcc", "YUYV"}}}},
             {"format", {{"fourcc", "RG12"}, {"width", 100}, {"height", 10}, {"bytesperline", 256}}}});
    Fd other("/dev/fk-video1");
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl_errno(other.get(), VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.pixelformat, V4L2_PIX_FMT_SRGGB12) << "a described current format";
    EXPECT_EQ(f.fmt.pix.bytesperline, 256u) << "as described";
    // 100 × 10 pixels × 2 bytes = 2000; sizeimage does not use the described bytesperline, which
    // would give 2560.
    EXPECT_EQ(f.fmt.pix.sizeimage, 2000u) << "16-bit words";
}

TEST_F(FakeKernelFormat, TryAdjustsLikeADriverAndChangesNothing) {
    struct Case {
        const char* what;
        uint32_t fourcc, width, height;
        uint32_t want_fourcc, want_width, want_height, want_bytesperline, want_sizeimage;
    };
    // Sizes snap to the nearest listed one: 1900×1000 to 1920×1080, 1×1 to 640×480. An unknown
    // format falls back to the first listed, YUYV. NV12 takes 1 byte a pixel per line and 1.5 a
    // frame: 1280 × 720 × 3 / 2 = 1382400. MJPG, with no sizes, keeps the asked size, reports no
    // line length and takes 320 × 240 × 2 = 153600.
    const Case cases[] = {
        {"a listed size", V4L2_PIX_FMT_YUYV, 1920, 1080, V4L2_PIX_FMT_YUYV, 1920, 1080, 3840, 4147200},
        {"the nearest size", V4L2_PIX_FMT_YUYV, 1900, 1000, V4L2_PIX_FMT_YUYV, 1920, 1080, 3840, 4147200},
        {"a small size", V4L2_PIX_FMT_YUYV, 1, 1, V4L2_PIX_FMT_YUYV, 640, 480, 1280, 614400},
        {"an unknown format", V4L2_PIX_FMT_RGB24, 640, 480, V4L2_PIX_FMT_YUYV, 640, 480, 1280, 614400},
        {"a planar format", V4L2_PIX_FMT_NV12, 1000, 700, V4L2_PIX_FMT_NV12, 1280, 720, 1280, 1382400},
        {"a format without sizes", V4L2_PIX_FMT_MJPEG, 320, 240, V4L2_PIX_FMT_MJPEG, 320, 240, 0, 153600},
    };
    for (const auto& c : cases) {
        v4l2_format f = request(c.fourcc, c.width, c.height);
        // Values the adjustment must overwrite, so stale input cannot pass as a result.
        f.fmt.pix.bytesperline = 1;
        f.fmt.pix.sizeimage = 1;
        ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_TRY_FMT, &f), 0) << c.what;
        EXPECT_EQ(f.fmt.pix.pixelformat, c.want_fourcc) << c.what;
        EXPECT_EQ(f.fmt.pix.width, c.want_width) << c.what;
        EXPECT_EQ(f.fmt.pix.height, c.want_height) << c.what;
        EXPECT_EQ(f.fmt.pix.bytesperline, c.want_bytesperline) << c.what;
        EXPECT_EQ(f.fmt.pix.sizeimage, c.want_sizeimage) << c.what;
        EXPECT_EQ(f.fmt.pix.field, static_cast<uint32_t>(V4L2_FIELD_NONE)) << c.what;
    }
    EXPECT_EQ(current().width, 640u) << "TRY_FMT sets nothing";
    // Only the capture type is served: try, set and get all refuse output.
    v4l2_format output = request(V4L2_PIX_FMT_YUYV, 640, 480);
    output.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_TRY_FMT, &output), EINVAL);
    EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_S_FMT, &output), EINVAL);
    EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_G_FMT, &output), EINVAL);
}

TEST_F(FakeKernelFormat, SetStoresTheAdjustedFormatAndIsBusyWhileBuffersExist) {
    // The height 700 is adjusted to the listed 720 before it is stored.
    v4l2_format f = request(V4L2_PIX_FMT_NV12, 1280, 700);
    ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_S_FMT, &f), 0);
    v4l2_pix_format p = current();
    EXPECT_EQ(p.pixelformat, V4L2_PIX_FMT_NV12);
    EXPECT_EQ(p.height, 720u);
    EXPECT_EQ(p.sizeimage, 1382400u);
    // The node's state holds the adjusted format as well.
    EXPECT_EQ(fk_.state(kNode)["format"]["width"], 1280);

    // Once buffers exist, the format can no longer be set.
    ASSERT_EQ(reqbufs(2), 0);
    f = request(V4L2_PIX_FMT_YUYV, 640, 480);
    EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_S_FMT, &f), EBUSY);
    EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_TRY_FMT, &f), 0) << "trying is never busy";
    EXPECT_EQ(current().pixelformat, V4L2_PIX_FMT_NV12);
    // Freeing the buffers with a count of 0 lets S_FMT succeed again.
    ASSERT_EQ(reqbufs(0), 0);
    EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_S_FMT, &f), 0);
    EXPECT_EQ(current().pixelformat, V4L2_PIX_FMT_YUYV);
}

TEST_F(FakeKernelFormat, SizesAndIntervalsAreListedPerFormat) {
    auto sizes = [&](uint32_t fourcc) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        v4l2_frmsizeenum s{};
        s.pixel_format = fourcc;
        // Indices count up from 0 until the driver answers EINVAL.
        for (; ioctl_errno(fd_.get(), VIDIOC_ENUM_FRAMESIZES, &s) == 0; ++s.index) {
            EXPECT_EQ(s.type, static_cast<uint32_t>(V4L2_FRMSIZE_TYPE_DISCRETE));
            out.emplace_back(s.discrete.width, s.discrete.height);
        }
        EXPECT_EQ(errno, EINVAL);
        return out;
    };
    using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(sizes(V4L2_PIX_FMT_YUYV), (Sizes{{640, 480}, {1920, 1080}}));
    EXPECT_EQ(sizes(V4L2_PIX_FMT_NV12), (Sizes{{1280, 720}}));
    // MJPG is listed but has no sizes, the same answer as for an unknown format.
    EXPECT_EQ(sizes(V4L2_PIX_FMT_MJPEG), Sizes{});
    EXPECT_EQ(sizes(V4L2_PIX_FMT_RGB24), Sizes{}) << "an unknown format has none";

    auto intervals = [&](uint32_t fourcc, uint32_t width, uint32_t height) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        v4l2_frmivalenum i{};
        i.pixel_format = fourcc;
        i.width = width;
        i.height = height;
        for (; ioctl_errno(fd_.get(), VIDIOC_ENUM_FRAMEINTERVALS, &i) == 0; ++i.index) {
            EXPECT_EQ(i.type, static_cast<uint32_t>(V4L2_FRMIVAL_TYPE_DISCRETE));
            out.emplace_back(i.discrete.numerator, i.discrete.denominator);
        }
        EXPECT_EQ(errno, EINVAL);
        return out;
    };
    EXPECT_EQ(intervals(V4L2_PIX_FMT_YUYV, 640, 480), (Sizes{{1, 30}, {1, 15}}));
    EXPECT_EQ(intervals(V4L2_PIX_FMT_YUYV, 1920, 1080), (Sizes{{1, 30}}));
    // 1280×720 is listed only for NV12, so YUYV has no intervals for it.
    EXPECT_EQ(intervals(V4L2_PIX_FMT_YUYV, 1280, 720), Sizes{}) << "a size the format lacks";
    // NV12's size lists no intervals.
    EXPECT_EQ(intervals(V4L2_PIX_FMT_NV12, 1280, 720), Sizes{});
}

TEST_F(FakeKernelFormat, SelectionRectanglesByTarget) {
    v4l2_selection s{};
    s.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    s.target = V4L2_SEL_TGT_CROP;
    ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_G_SELECTION, &s), 0);
    EXPECT_EQ(s.r.left, 8);
    EXPECT_EQ(s.r.top, 4);
    EXPECT_EQ(s.r.width, 1904u);
    EXPECT_EQ(s.r.height, 1072u);
    // crop_bounds gives no left, which reads back as 0.
    s.target = V4L2_SEL_TGT_CROP_BOUNDS;
    ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_G_SELECTION, &s), 0);
    EXPECT_EQ(s.r.left, 0);
    EXPECT_EQ(s.r.width, 1920u);
    s.target = V4L2_SEL_TGT_COMPOSE;
    EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_G_SELECTION, &s), EINVAL) << "a target not described";
    s.target = V4L2_SEL_TGT_CROP;
    s.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(ioctl_errno(fd_.get(), VIDIOC_G_SELECTION, &s), EINVAL);
}

// Every request named here must show in the log under its name and be failable by that name
// through inject.
TEST_F(FakeKernelFormat, TheNewRequestsAreNamedForTheLogAndForFaults) {
    const std::vector<std::pair<unsigned long, const char*>> requests = {
        {VIDIOC_G_FMT, "VIDIOC_G_FMT"},
        {VIDIOC_S_FMT, "VIDIOC_S_FMT"},
        {VIDIOC_TRY_FMT, "VIDIOC_TRY_FMT"},
        {VIDIOC_ENUM_FRAMESIZES, "VIDIOC_ENUM_FRAMESIZES"},
        {VIDIOC_ENUM_FRAMEINTERVALS, "VIDIOC_ENUM_FRAMEINTERVALS"},
        {VIDIOC_G_SELECTION, "VIDIOC_G_SELECTION"},
        {VIDIOC_SUBSCRIBE_EVENT, "VIDIOC_SUBSCRIBE_EVENT"},
        {VIDIOC_UNSUBSCRIBE_EVENT, "VIDIOC_UNSUBSCRIBE_EVENT"},
        {VIDIOC_DQEVENT, "VIDIOC_DQEVENT"},
        {VIDIOC_QUERYCTRL, "VIDIOC_QUERYCTRL"},
        {VIDIOC_G_CTRL, "VIDIOC_G_CTRL"},
        {VIDIOC_S_CTRL, "VIDIOC_S_CTRL"},
    };
    for (const auto& [request, name] : requests) {
        // Clear the log each round so only this request's call is counted.
        fk_.clear_log();
        fk_.inject(kNode, name, 1, EIO);
        // Zeroed room large enough for any of these requests' structs, aligned for their 64-bit
        // fields; the injected EIO makes the contents irrelevant.
        alignas(8) unsigned char arg[256] = {};
        EXPECT_EQ(ioctl_errno(fd_.get(), request, arg), EIO) << name;
        const json calls = fk_.calls(kNode);
        // Exactly one logged call, under the request's name and with the injected errno.
        ASSERT_EQ(calls.size(), 1u) << name;
        EXPECT_EQ(calls[0]["op"], name);
        EXPECT_EQ(calls[0]["errno"], EIO) << name;
    }
}

}  // namespace
