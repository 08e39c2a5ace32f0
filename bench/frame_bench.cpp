// Frame wait and copy through the camera library, against a bare poll/DQBUF/memcpy/QBUF loop
// on the same fake node.

#include "bench_ratio.hpp"
#include "dornel/camera.hpp"
#include "fake_kernel.hpp"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ioctl.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

// Every benchmark here opens this one node, which Setup loads into the fake kernel.
constexpr const char* kNode = "/dev/video0";
// 1 MiB is both the buffer length and the frame size loaded in Setup, and it is the byte count
// reported per iteration, so the throughput figures count each frame as full size.
constexpr size_t kFrameBytes = 1 << 20;

// Both benchmarks build the same Setup, so the library path and the bare loop read from
// identically configured nodes.
struct Setup {
    fake_kernel::FakeKernel fk;
    std::optional<dornel::Camera> camera;
    Setup() {
        // The node must exist in the fake kernel before Camera::open, which is why the camera is
        // an optional emplaced afterwards rather than built with the struct.
        fk.load({{"path", kNode},
                 {"buffers", {{"max", 5}, {"length", kFrameBytes}}},
                 {"frames", {{"period_us", 0}, {"size", kFrameBytes}, {"fill", 0x5a}}}});
        camera.emplace(std::move(*dornel::Camera::open(kNode)));
        (void)camera->start();
    }
};

void BM_GetFrame(benchmark::State& state) {
    Setup s;
    for (auto _ : state) {
        auto frame = dornel::get_frame(*s.camera, nullptr);
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void BM_RawDqbufCopy(benchmark::State& state) {
    Setup s;
    // The bare loop reuses the descriptor the camera opened and started, so it needs no stream
    // setup of its own.
    const int fd = s.camera->fd();
    // The camera mapped the buffers; map them again for the bare loop.
    std::vector<uint8_t*> maps;
    // Five matches the buffer "max" loaded in Setup.
    for (uint32_t i = 0; i < 5; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ioctl(fd, VIDIOC_QUERYBUF, &b);
        maps.push_back(static_cast<uint8_t*>(mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset)));
    }
    for (auto _ : state) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 200);
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ioctl(fd, VIDIOC_DQBUF, &b);
        // A fresh vector of bytesused bytes each iteration, so the baseline pays for an allocation
        // and a copy per frame.
        std::vector<uint8_t> copy(maps[b.index], maps[b.index] + b.bytesused);
        // Requeueing hands the buffer back to the node; without it the five buffers would all end
        // up dequeued.
        ioctl(fd, VIDIOC_QBUF, &b);
        benchmark::DoNotOptimize(copy);
    }
    // kFrameBytes is the length each buffer was loaded with, so it covers each whole mapping.
    for (auto* m : maps) munmap(m, kFrameBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

}  // namespace

BENCHMARK(BM_GetFrame);
BENCHMARK(BM_RawDqbufCopy);

// Prints BM_GetFrame's time per frame over the bare loop's.
int main(int argc, char** argv) { return bench::run_with_ratios(argc, argv, {{"BM_GetFrame", "BM_RawDqbufCopy"}}); }
