/*
 * Exercises Camera against a FakeKernel that answers V4L2 ioctls, mmap, munmap and poll from a
 * JSON node description and records every call. A test loads a node, opens the camera, often
 * clears the log, and then checks the recorded operation sequence, argument fields and live
 * mapping count alongside the Camera's results. inject makes the nth call of a named operation
 * fail with a given errno, which drives the failure paths. push_frame feeds get_frame. Coverage
 * spans opening, format listing, buffer mapping on start and stop, frame retrieval, cancellation
 * by StopToken, framerate conversion and fourcc naming.
 */
#include "dornel/camera.hpp"

#include "common/log.hpp"
#include "fake_kernel.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

using common::log::Capture;
using common::log::Level;
using dornel::Camera;
using dornel::Error;
using dornel::StopToken;
using fake_kernel::FakeKernel;
using nlohmann::json;

namespace {

// Every test node uses this path, so ops, calls and state lookups share one key.
const std::string kNode = "/dev/video0";

// Default node: one YUYV format and a driver that grants up to 32 buffers of 4096 bytes. A
// top-level key in extra replaces the default of that key wholesale rather than merging into it.
json camera_node(json extra = json::object()) {
    json node = {{"path", kNode},
                 {"formats", {{{"fourcc", "YUYV"}, {"description", "YUYV 4:2:2"}}}},
                 {"buffers", {{"max", 32}, {"length", 4096}}}};
    for (auto& [k, v] : extra.items()) node[k] = v;
    return node;
}

// Deterministic bytes where element i is seed plus 7 times i, truncated to 8 bits; pattern(4, 1)
// is 1, 8, 15, 22.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// Throws with the error's debug text, so a failed open aborts the test with the reason instead of
// going on without a camera.
Camera open_camera() {
    auto camera = Camera::open(kNode);
    if (!camera) throw std::runtime_error(camera.error().debug());
    return std::move(*camera);
}

// Elapsed steady-clock time in fractional seconds.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(Camera, OpenDescribesFormatsByKey) {
    FakeKernel fk;
    // The four entries include a repeated YUYV key, a fourcc padded with a trailing space, and a
    // code with bit 31 set.
    fk.load(camera_node({{"formats",
                          {{{"fourcc", "YUYV"}, {"description", "first"}},
                           {{"fourcc", "Y10 "}, {"description_hex", "00593130bfff00"}},
                           {{"code", (1u << 31) | v4l2_fourcc('R', 'G', 'B', '3')}, {"description", "big"}},
                           {{"fourcc", "YUYV"}, {"description", "YUYV 4:2:2"}}}}}));
    auto camera = open_camera();
    std::vector<std::string> keys;
    for (const auto& [k, _] : camera.formats()) keys.push_back(k);
    // Keys come out sorted, the padded fourcc loses its space, and the bit-31 code gets the _BE
    // suffix.
    EXPECT_EQ(keys, (std::vector<std::string>{"RGB3_BE", "Y10", "YUYV"}));
    // The later of the two YUYV entries supplies the description.
    EXPECT_EQ(camera.formats().at("YUYV").description, "YUYV 4:2:2");
    EXPECT_EQ(camera.formats().at("Y10").description, "Y10\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(camera.formats().at("RGB3_BE").pixel_format.big_endian);
    EXPECT_EQ(fk.ops(kNode, {"VIDIOC_ENUM_FMT"}).size(), 5u) << "four entries and the failure that ends the list";
}

TEST(Camera, OpenFailures) {
    FakeKernel fk;
    fk.load(camera_node({{"formats", json::array()}}));
    EXPECT_TRUE(open_camera().formats().empty()) << "a node without formats opens normally";

    auto missing = Camera::open("/dev/video-missing");
    ASSERT_FALSE(missing);
    // A path that does not exist surfaces as NotFound, not as a refusal.
    EXPECT_EQ(missing.error().io_error()->kind(), common::ErrorKind::NotFound);

    fk.inject(kNode, "VIDIOC_QUERYCAP", 1, EIO);
    fk.clear_log();
    auto failed = Camera::open(kNode);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().io_error()->raw_os_error(), EIO);
    // The descriptor is closed right after the failing QUERYCAP, with no further ioctl.
    EXPECT_EQ(fk.ops(kNode), (std::vector<std::string>{"open", "VIDIOC_QUERYCAP", "close"}));

    FakeKernel output_only;
    // Opening now reaches this second fake. Capabilities without video capture are refused, and
    // the node is still closed.
    output_only.load(camera_node({{"capabilities", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING}}));
    auto refused = Camera::open(kNode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug(), "Refused(\"Wrong capabilities\")");
    EXPECT_EQ(output_only.ops(kNode).back(), "close");
}

TEST(Camera, StartMapsAndQueuesWhatTheDriverGrants) {
    // Start always requests 5 buffers, the REQBUFS count checked below, and then maps and queues
    // exactly what the driver's max lets through, including none.
    for (unsigned granted : {5u, 3u, 0u}) {
        FakeKernel fk;
        fk.load(camera_node({{"buffers", {{"max", granted}, {"length", 4096}}}}));
        {
            auto camera = open_camera();
            fk.clear_log();
            ASSERT_TRUE(camera.start()) << granted;
            EXPECT_EQ(camera.mapped_buffers(), granted);
            EXPECT_EQ(fk.live_mappings(), granted);
            // Each granted buffer costs a query, a mapping and a queue, in that order, and
            // streaming starts only after all of them.
            std::vector<std::string> expected{"VIDIOC_REQBUFS"};
            for (unsigned i = 0; i < granted; ++i)
                expected.insert(expected.end(), {"VIDIOC_QUERYBUF", "mmap", "VIDIOC_QBUF"});
            expected.push_back("VIDIOC_STREAMON");
            EXPECT_EQ(fk.ops(kNode), expected) << granted;
            EXPECT_EQ(fk.calls(kNode)[0]["count"], 5);
            EXPECT_TRUE(fk.state(kNode)["streaming"]);
        }
        EXPECT_EQ(fk.live_mappings(), 0u) << "dropping the camera unmaps every buffer";
    }
}

TEST(Camera, StartFailuresKeepWhatWasMappedUntilDropped) {
    struct Case {
        const char* op;
        int err;
        size_t mapped;
    } cases[] = {
        {"VIDIOC_REQBUFS", EBUSY, 0}, {"VIDIOC_QUERYBUF", EIO, 2},   {"mmap", ENOMEM, 2},
        {"VIDIOC_QBUF", EINVAL, 3},   {"VIDIOC_STREAMON", EPIPE, 5},
    };
    for (const auto& c : cases) {
        FakeKernel fk;
        fk.load(camera_node());
        {
            auto camera = open_camera();
            // REQBUFS and STREAMON run once per start, so their first call fails. The per-buffer
            // operations fail on their third call, after two buffers are fully set up; a failed
            // QBUF leaves three mapped, because the third buffer was mapped before its queue
            // failed.
            fk.inject(kNode, c.op,
                      std::string(c.op) == "VIDIOC_REQBUFS" || std::string(c.op) == "VIDIOC_STREAMON" ? 1 : 3, c.err);
            auto started = camera.start();
            ASSERT_FALSE(started) << c.op;
            EXPECT_EQ(started.error().io_error()->raw_os_error(), c.err) << c.op;
            // Nothing is rolled back on failure: the mapped buffers stay until the camera is
            // dropped.
            EXPECT_EQ(camera.mapped_buffers(), c.mapped) << c.op;
            EXPECT_EQ(fk.live_mappings(), c.mapped) << c.op;
        }
        EXPECT_EQ(fk.live_mappings(), 0u) << c.op;
    }
}

TEST(Camera, ZeroLengthBufferIsRefused) {
    FakeKernel fk;
    fk.load(camera_node({{"buffers", {{"max", 5}, {"length", 0}}}}));
    auto camera = open_camera();
    auto started = camera.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().debug(), "Refused(\"V4L2 returned a buffer of length 0\")");
    // The length check comes before any mmap.
    EXPECT_EQ(fk.ops(kNode, {"mmap"}).size(), 0u);
}

TEST(Camera, StopReleasesBuffersAndStartCanFollow) {
    FakeKernel fk;
    fk.load(camera_node());
    auto camera = open_camera();
    fk.clear_log();
    ASSERT_TRUE(camera.stop()) << "a camera that never streamed still stops";
    // stop issues STREAMOFF and then releases the buffer pool with a REQBUFS of count 0, even when
    // nothing was streaming.
    EXPECT_EQ(fk.ops(kNode), (std::vector<std::string>{"VIDIOC_STREAMOFF", "VIDIOC_REQBUFS"}));
    EXPECT_EQ(fk.calls(kNode)[1]["count"], 0);

    ASSERT_TRUE(camera.start());
    auto again = camera.start();
    ASSERT_FALSE(again) << "a streaming camera refuses a second start";
    // The second start fails with EBUSY and leaves the five mapped buffers as they were.
    EXPECT_EQ(again.error().io_error()->raw_os_error(), EBUSY);
    EXPECT_EQ(camera.mapped_buffers(), 5u);

    // A failing STREAMOFF makes stop return before the pool is released or anything is unmapped.
    fk.inject(kNode, "VIDIOC_STREAMOFF", 1, EIO);
    ASSERT_FALSE(camera.stop());
    EXPECT_EQ(fk.live_mappings(), 5u) << "a failed stop leaves the buffers mapped";

    // Retrying stop after the failure completes normally, and start works again afterwards.
    ASSERT_TRUE(camera.stop());
    EXPECT_EQ(camera.mapped_buffers(), 0u);
    EXPECT_EQ(fk.live_mappings(), 0u);
    ASSERT_TRUE(camera.start()) << "start after stop";
}

TEST(Camera, FailedUnmapsAreLoggedAndTheRestStillUnmapped) {
    FakeKernel fk;
    fk.load(camera_node());
    auto camera = open_camera();
    ASSERT_TRUE(camera.start());
    Capture log;
    // Only the second of the five munmap calls fails. stop logs it under the dornel_rs::camera
    // target and still reports success.
    fk.inject(kNode, "munmap", 2, EINVAL);
    ASSERT_TRUE(camera.stop());
    EXPECT_EQ(log.messages(Level::Error, "dornel_rs::camera"), std::vector<std::string>{"munmap failed: EINVAL"});
    EXPECT_EQ(fk.live_mappings(), 1u) << "only the failed one is left";
    // The loop does not stop at the failure: every buffer gets its munmap.
    EXPECT_EQ(fk.ops(kNode, {"munmap"}).size(), 5u);
}

TEST(Camera, DropLogsAFailedStopAndStillUnmaps) {
    FakeKernel fk;
    fk.load(camera_node());
    Capture log;
    {
        auto camera = open_camera();
        ASSERT_TRUE(camera.start());
        // The injected failure hits the stop that the destructor runs when the camera leaves this
        // scope.
        fk.inject(kNode, "VIDIOC_STREAMOFF", 1, EIO);
    }
    // The destructor logs the stop error's debug form at error level, then still unmaps everything
    // and closes the node.
    EXPECT_EQ(
        log.messages(Level::Error),
        std::vector<std::string>{
            "Failed to stop Camera stream: Io(Os { code: 5, kind: Uncategorized, message: \"Input/output error\" })"});
    EXPECT_EQ(fk.live_mappings(), 0u);
    EXPECT_EQ(fk.ops(kNode).back(), "close");
}

TEST(Camera, GetFrameCopiesBytesusedAndRequeuesTheDequeuedBuffer) {
    FakeKernel fk;
    fk.load(camera_node());
    auto camera = open_camera();
    ASSERT_TRUE(camera.start());
    const auto first = pattern(100, 1), second = pattern(4096, 9);
    fk.push_frame(kNode, first);
    fk.push_frame(kNode, second);
    fk.clear_log();

    // With no token, get_frame returns the first pushed frame, which arrived before the call.
    auto frame = dornel::get_frame(camera, nullptr);
    ASSERT_TRUE(frame) << frame.error().debug();
    EXPECT_EQ(frame->data, first);
    // Sequence numbers follow the order in which frames were pushed, starting at 0.
    EXPECT_EQ(frame->sequence, 0u);
    auto next = dornel::get_frame(camera, StopToken::without_deadline());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, second);
    EXPECT_EQ(next->sequence, 1u);
    EXPECT_GT(next->timestamp_sec, 0);

    std::vector<int> dequeued, requeued;
    // Each dequeued index is queued again straight away, so the driver ends with all five buffers
    // queued.
    for (const auto& c : fk.calls(kNode)) {
        if (c["op"] == "VIDIOC_DQBUF") dequeued.push_back(c["index"]);
        if (c["op"] == "VIDIOC_QBUF") requeued.push_back(c["index"]);
    }
    EXPECT_EQ(dequeued, (std::vector<int>{0, 1}));
    EXPECT_EQ(requeued, dequeued);
    EXPECT_EQ(fk.state(kNode)["queued"], 5);
}

TEST(Camera, GetFrameTakesBytesusedNotTheFrameSize) {
    FakeKernel fk;
    // The fake reports bytesused 10 for a 64-byte frame, so only the first 10 bytes are copied.
    fk.load(camera_node({{"frames", {{"bytesused", 10}}}}));
    auto camera = open_camera();
    ASSERT_TRUE(camera.start());
    const auto data = pattern(64, 3);
    fk.push_frame(kNode, data);
    auto frame = dornel::get_frame(camera, nullptr);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, std::vector<uint8_t>(data.begin(), data.begin() + 10));
}

TEST(Camera, DriverAnswersBeyondTheMappingAreRefused) {
    struct Case {
        json frames;
        const char* text;
        std::vector<std::string> ops;
    } cases[] = {
        {{{"bytesused", 4097}}, "V4L2 returned more bytes than the buffer holds", {"VIDIOC_DQBUF", "VIDIOC_QBUF"}},
        {{{"index", 7}}, "V4L2 returned a buffer index beyond the mapped buffers", {"VIDIOC_DQBUF"}},
    };
    for (const auto& c : cases) {
        FakeKernel fk;
        fk.load(camera_node({{"frames", c.frames}}));
        auto camera = open_camera();
        ASSERT_TRUE(camera.start());
        fk.push_frame(kNode, pattern(16, 0));
        fk.clear_log();
        auto frame = dornel::get_frame(camera, nullptr);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().kind(), Error::Kind::Refused);
        EXPECT_EQ(frame.error().text(), c.text);
        // An index beyond the mapping has no buffer to hand back, so only DQBUF is recorded in
        // that case.
        EXPECT_EQ(fk.ops(kNode, {"VIDIOC_DQBUF", "VIDIOC_QBUF"}), c.ops) << "an overrun buffer is requeued first";
    }
}

TEST(Camera, GetFrameIoFailures) {
    struct Case {
        const char* op;
        int err;
    } cases[] = {{"poll", EINTR}, {"VIDIOC_DQBUF", EAGAIN}, {"VIDIOC_QBUF", EIO}};
    for (const auto& c : cases) {
        FakeKernel fk;
        fk.load(camera_node());
        auto camera = open_camera();
        ASSERT_TRUE(camera.start());
        fk.push_frame(kNode, pattern(16, 0));
        fk.inject(kNode, c.op, 1, c.err);
        auto frame = dornel::get_frame(camera, nullptr);
        ASSERT_FALSE(frame) << c.op;
        EXPECT_EQ(frame.error().io_error()->raw_os_error(), c.err) << c.op;
    }
}

TEST(Camera, SilentCameraIsCanceledByItsToken) {
    FakeKernel fk;
    fk.load(camera_node());
    auto camera = open_camera();
    ASSERT_TRUE(camera.start());
    Capture log;
    const auto start = std::chrono::steady_clock::now();
    // No frame is ever pushed, so only the one-second deadline ends the wait. It must take at
    // least that long and at most about one wait slice more.
    auto frame = dornel::get_frame(camera, *StopToken::create({1, 0}));
    const double took = seconds_since(start);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind(), Error::Kind::Canceled);
    EXPECT_GE(took, 1.0);
    EXPECT_LE(took, 1.2);
    // Cancellation is logged once, at debug level.
    EXPECT_EQ(log.messages(Level::Debug, "dornel_rs::camera"), std::vector<std::string>{"`get_frame()` got canceled"});

    auto stopped = StopToken::without_deadline();
    // A token stopped before the call is only noticed when the first wait slice ends, about 0.2 s
    // in.
    stopped->stop();
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(dornel::get_frame(camera, stopped));
    EXPECT_NEAR(seconds_since(again), 0.2, 0.1) << "a stopped token ends the wait after one slice";
}

TEST(Camera, FrameArrivingDuringTheWaitIsReturned) {
    FakeKernel fk;
    fk.load(camera_node());
    auto camera = open_camera();
    ASSERT_TRUE(camera.start());
    const auto data = pattern(32, 5);
    // The frame arrives from another thread 300 ms into the wait.
    std::jthread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fk.push_frame(kNode, data);
    });
    const auto start = std::chrono::steady_clock::now();
    auto frame = dornel::get_frame(camera, *StopToken::create({5, 0}));
    ASSERT_TRUE(frame) << frame.error().debug();
    EXPECT_EQ(frame->data, data);
    EXPECT_LT(seconds_since(start), 0.5) << "the wait wakes on the frame, not on the next slice";
}

TEST(Camera, SetFramerateTable) {
    // The rate is sent as time per frame, numerator over denominator: 100000 over fps times 100000
    // when that fits in 32 bits, otherwise 10000 over fps times 10000, saturating at 4294967295.
    // Negative and NaN rates give a denominator of 0. For example, 30.5 gives 100000/3050000, and
    // 50000 gives 5e9 first, which is too large, so it becomes 10000/500000000.
    struct Case {
        double fps;
        uint32_t numerator, denominator;
    } cases[] = {
        {300, 100000, 30000000},    {50000, 10000, 500000000},
        {30.5, 100000, 3050000},    {42949.67295, 100000, 4294967295u},
        {1e10, 10000, 4294967295u}, {-1, 100000, 0},
        {std::nan(""), 100000, 0},
    };
    FakeKernel fk;
    fk.load(camera_node());
    auto camera = open_camera();
    for (const auto& c : cases) {
        fk.clear_log();
        auto rate = camera.set_framerate(c.fps);
        ASSERT_TRUE(rate) << c.fps;
        const auto call = fk.calls(kNode).at(0);
        EXPECT_EQ(call["numerator"], c.numerator) << c.fps;
        EXPECT_EQ(call["denominator"], c.denominator) << c.fps;
        // Every other streamparm capture field is sent as zero.
        for (const char* zero : {"capability", "capturemode", "extendedmode", "readbuffers"}) EXPECT_EQ(call[zero], 0);
        // The result is the read-back denominator over numerator, here echoed unchanged by the
        // fake, so a zero denominator reads back as 0.
        EXPECT_EQ(*rate, static_cast<double>(c.denominator) / c.numerator) << "the driver echoed it";
    }
}

TEST(Camera, SetFramerateReturnsWhatTheDriverSet) {
    FakeKernel fk;
    // The driver is fixed at 1/25 per frame, so it answers 25 whatever rate is asked.
    fk.load(camera_node({{"framerate", {{"numerator", 1}, {"denominator", 25}}}}));
    auto camera = open_camera();
    auto rate = camera.set_framerate(300);
    ASSERT_TRUE(rate);
    EXPECT_EQ(*rate, 25.0);
    fk.inject(kNode, "VIDIOC_S_PARM", 1, EINVAL);
    // A rejected S_PARM returns the driver's errno as an I/O error.
    EXPECT_EQ(camera.set_framerate(30).error().io_error()->raw_os_error(), EINVAL);
}

TEST(Camera, FourccToStringTable) {
    // Each byte, first character lowest, is read as a Latin-1 character and white space is trimmed
    // from both ends. Bit 31 appends _BE and is cleared before conversion. In the case
    // 'G','R','E',0xA0 the last byte sets bit 31, so the name gains _BE and that byte becomes a
    // space, which is trimmed.
    struct Case {
        uint32_t code;
        std::string text;
    } cases[] = {
        {v4l2_fourcc('Y', 'U', 'Y', 'V'), "YUYV"},
        {v4l2_fourcc('Y', '1', '0', ' '), "Y10"},
        {v4l2_fourcc(' ', 'Y', '8', ' '), "Y8"},
        {v4l2_fourcc('R', 'G', 'B', '3') | (1u << 31), "RGB3_BE"},
        {v4l2_fourcc(0xE9, 'A', 'B', 'C'),
         "\xC3\xA9"
         "ABC"},
        {v4l2_fourcc(0xA0, 'G', 'R', 'E'), "GRE"},
        {v4l2_fourcc('G', 'R', 'E', 0xA0), "GRE_BE"},
        {v4l2_fourcc('G', 0, 'E', 'Y'), std::string("G\0EY", 4)},
        {0x80000000u, std::string("\0\0\0\0_BE", 7)},  // NUL is not white space
    };
    for (const auto& c : cases)
        EXPECT_EQ(dornel::fourcc_to_string(dornel::PixelFormat::from_code(c.code)), c.text) << std::hex << c.code;
}
