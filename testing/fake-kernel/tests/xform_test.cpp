// The transform stage: an output node that takes whole maps and a readback node that gives
// the held one back, through streaming I/O (USERPTR, MMAP) and read()/write(), with the busy
// rules and refusals of a vb2 driver.

#include "fk_test.hpp"

#include "common/text.hpp"

#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace fake_kernel_test;

namespace {

// Each stage has an output node that takes maps and a readback node that gives the held one back.
// SetUp loads these four paths as two stages, gain and distortion.
constexpr const char* kGain = "/dev/zelk/xform_gain0";
constexpr const char* kGainBack = "/dev/zelk/xform_gain_readback0";
constexpr const char* kDist = "/dev/vx6600_xform_dist1";
constexpr const char* kDistBack = "/dev/vx6600_xform_dist_readback1";
// The output node only answers the OUTPUT buffer type and the readback node only answers CAPTURE.
// Each helper below is passed one of these two.
constexpr uint32_t kOut = V4L2_BUF_TYPE_VIDEO_OUTPUT, kCap = V4L2_BUF_TYPE_VIDEO_CAPTURE;

using Bytes = std::vector<uint8_t>;

// A map of n bytes that differs from every other the tests make with another seed.
Bytes map_of(size_t n, uint8_t seed) {
    Bytes b(n);
    // Byte i is seed + 7*i, truncated to eight bits; seed 1 with n 3 gives 1, 8, 15. For the same
    // i, two seeds differ by their difference, so maps with distinct seeds never match byte for
    // byte.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Returns ioctl_errno's answer, which the tests compare with 0 or an errno such as EINVAL or
// EBUSY. A count of 0 frees the queue. The granted count is written back even on failure; asking
// for 4 on these nodes grants 1.
int reqbufs(int fd, uint32_t type, uint32_t memory, uint32_t count, uint32_t* granted = nullptr) {
    v4l2_requestbuffers r{};
    r.type = type;
    r.memory = memory;
    r.count = count;
    const int err = ioctl_errno(fd, VIDIOC_REQBUFS, &r);
    if (granted) *granted = r.count;
    return err;
}

// STREAMON and STREAMOFF take a pointer to an int holding the buffer type, so the type is copied
// into one.
int stream(int fd, unsigned long request, uint32_t type) {
    int t = static_cast<int>(type);
    return ioctl_errno(fd, request, &t);
}

// A buffer on its way in or out, and what the call answered.
struct Buffer {
    // 0 on success, otherwise the errno from ioctl_errno; b then holds whatever the driver left in
    // it.
    int err = 0;
    v4l2_buffer b{};
};

// Only type and memory are set. Index 0 comes from the zeroed struct; the driver fills in flags,
// bytesused, length and the memory field.
Buffer dqbuf(int fd, uint32_t type, uint32_t memory) {
    Buffer out;
    out.b.type = type;
    out.b.memory = memory;
    out.err = ioctl_errno(fd, VIDIOC_DQBUF, &out.b);
    return out;
}

// Index 0 is the only buffer these nodes grant. length is the size of the caller's memory, and a
// bytesused of 0 stands for the whole length. A USERPTR queue must already be allocated.
Buffer qbuf_userptr(int fd, uint32_t type, void* data, uint32_t length, uint32_t bytesused) {
    Buffer out;
    out.b.type = type;
    out.b.memory = V4L2_MEMORY_USERPTR;
    out.b.index = 0;
    out.b.m.userptr = reinterpret_cast<unsigned long>(data);
    out.b.length = length;
    out.b.bytesused = bytesused;
    out.err = ioctl_errno(fd, VIDIOC_QBUF, &out.b);
    return out;
}

// No address is passed: the buffer lives in the driver's memory and is filled through a Mapped
// view.
Buffer qbuf_mmap(int fd, uint32_t type, uint32_t bytesused) {
    Buffer out;
    out.b.type = type;
    out.b.memory = V4L2_MEMORY_MMAP;
    out.b.bytesused = bytesused;
    out.err = ioctl_errno(fd, VIDIOC_QBUF, &out.b);
    return out;
}

// An MMAP buffer's mapping, unmapped through libc at the end.
struct Mapped {
    // MAP_FAILED marks a failed QUERYBUF or mmap, and the destructor skips munmap in that case.
    // length stays 0 when QUERYBUF fails.
    void* p = MAP_FAILED;
    size_t length = 0;
    // QUERYBUF of index 0, from the zeroed struct, gives the length and the offset that mmap needs
    // on the same file.
    Mapped(int fd, uint32_t type) {
        v4l2_buffer b{};
        b.type = type;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0) return;
        length = b.length;
        p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    }
    ~Mapped() {
        if (p != MAP_FAILED) munmap(p, length);
    }
    // Only meaningful while p is not MAP_FAILED.
    uint8_t* bytes() const { return static_cast<uint8_t*>(p); }
};

// What the library does to send a map and to take the held one back, by memory; each returns
// the bytes (or the DQBUF flags) the node answered.
enum class Way { userptr, mmap, rw };
// Labels gtest failure messages with the way under test.
const char* name(Way w) { return w == Way::userptr ? "userptr" : w == Way::mmap ? "mmap" : "rw"; }

// The DQBUF flags of the sent map, or -errno of the first call that failed.
long send(const char* path, Way way, const Bytes& map, uint32_t bytesused) {
    Fd fd(path);
    // write() moves bytesused bytes in one call; a full write reports flags 0, since no DQBUF
    // happens on this path.
    if (way == Way::rw) {
        const ssize_t n = ::write(fd.get(), map.data(), bytesused);
        return n == static_cast<ssize_t>(bytesused) ? 0 : -errno;
    }
    const uint32_t memory = way == Way::userptr ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    // A failed REQBUFS is returned as -errno, so a negative result is always an error and never a
    // set of flags.
    if (int e = reqbufs(fd.get(), kOut, memory, 1)) return -e;
    long flags;
    {
        // The USERPTR memory must outlive DQBUF and STREAMOFF, so it is a copy held for the whole
        // block. The block also ends the mapping before REQBUFS 0, which answers EBUSY while a
        // mapping is live.
        Bytes copy = map;
        Buffer q;
        std::optional<Mapped> m;
        if (way == Way::userptr) {
            q = qbuf_userptr(fd.get(), kOut, copy.data(), static_cast<uint32_t>(copy.size()), bytesused);
        } else {
            m.emplace(fd.get(), kOut);
            if (m->p == MAP_FAILED) return -errno;
            // Copies at most the buffer's length. With buffer_length 4096 and a 12-byte map, only
            // the first 12 bytes are written, and bytesused tells the node how many count.
            std::memcpy(m->bytes(), map.data(), std::min(map.size(), m->length));
            q = qbuf_mmap(fd.get(), kOut, bytesused);
        }
        if (q.err) return -q.err;
        // The buffer is queued before streaming starts, and STREAMON hands it to the core, so the
        // DQBUF that follows finds it done.
        if (int e = stream(fd.get(), VIDIOC_STREAMON, kOut)) return -e;
        const Buffer d = dqbuf(fd.get(), kOut, memory);
        if (d.err) return -d.err;
        // For example TIMESTAMP_MONOTONIC for USERPTR, plus MAPPED when the buffer is still
        // mapped, plus ERROR when the core refused the map.
        flags = d.b.flags;
        // The STREAMOFF result is not checked; streaming must stop before REQBUFS 0 can free the
        // queue.
        stream(fd.get(), VIDIOC_STREAMOFF, kOut);
    }
    if (int e = reqbufs(fd.get(), kOut, memory, 0)) return -e;
    return flags;
}

// The held map as the readback node gives it (room: the caller's buffer, for USERPTR).
Bytes take_back(const char* path, Way way, size_t room, uint32_t* flags = nullptr) {
    // For USERPTR, room sizes the caller's buffer, which is prefilled with 0xee. For read(), room
    // is unused.
    Fd fd(path);
    Bytes out;
    if (way == Way::rw) {
        uint8_t buf[64];
        ssize_t n;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        EXPECT_EQ(n, 0) << "a read past the end returns 0";
        return out;
    }
    const uint32_t memory = way == Way::userptr ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    EXPECT_EQ(reqbufs(fd.get(), kCap, memory, 1), 0);
    {
        Bytes user(room, 0xee);
        std::optional<Mapped> m;
        if (way == Way::userptr) {
            // bytesused 0 on a CAPTURE buffer; the node sets it at completion.
            EXPECT_EQ(qbuf_userptr(fd.get(), kCap, user.data(), static_cast<uint32_t>(room), 0).err, 0);
        } else {
            m.emplace(fd.get(), kCap);
            EXPECT_NE(m->p, MAP_FAILED);
            EXPECT_EQ(qbuf_mmap(fd.get(), kCap, 0).err, 0);
        }
        // As in send, STREAMON completes the buffer queued before it with the held map.
        EXPECT_EQ(stream(fd.get(), VIDIOC_STREAMON, kCap), 0);
        const Buffer d = dqbuf(fd.get(), kCap, memory);
        EXPECT_EQ(d.err, 0);
        if (flags) *flags = d.b.flags;
        const uint8_t* from = way == Way::userptr ? user.data() : m->bytes();
        // Only bytesused bytes are taken, so a buffer completed with nothing held yields an empty
        // vector.
        out.assign(from, from + d.b.bytesused);
        EXPECT_EQ(stream(fd.get(), VIDIOC_STREAMOFF, kCap), 0);
    }
    // Frees the queue so the next take_back or send on this node can allocate again.
    EXPECT_EQ(reqbufs(fd.get(), kCap, memory, 0), 0);
    return out;
}

// On failure the zeroed pix part comes back. The optional err receives ioctl_errno's answer.
v4l2_pix_format format(int fd, uint32_t type, int* err = nullptr) {
    v4l2_format f{};
    f.type = type;
    const int e = ioctl_errno(fd, VIDIOC_G_FMT, &f);
    if (err) *err = e;
    return f.fmt.pix;
}

class FakeKernelXform : public ::testing::Test {
protected:
    // Sizes follow from width times element size. Gain is 4 one-byte elements by 3 rows, giving
    // sizeimage 12. Distortion is 2 eight-byte elements by 2 rows, giving bytesperline 16 and
    // sizeimage 32.
    void SetUp() override {
        // gain: 4 x 3 one-byte elements; distortion: 2 x 2 eight-byte elements.
        fk_.load({{"devices",
                   {{{"kind", "xform"}, {"path", kGain}, {"readback_path", kGainBack}, {"width", 4}, {"height", 3}},
                    {{"kind", "xform"},
                     {"path", kDist},
                     {"readback_path", kDistBack},
                     {"width", 2},
                     {"height", 2},
                     {"element_size", 8}}}}});
    }
    // Changes the fake's state for the node at path, whichever of the pair it is.
    void update(const char* path, const json& change) { fk_.update(path, change); }
    // The held map as hex, or null while nothing is held. The test asking it through either path
    // gets the same value.
    json held(const char* path) { return fk_.state(path)["map_hex"]; }

    FakeKernel fk_;
};

TEST_F(FakeKernelXform, OneDescriptionMakesTwoNodesOverOneHeldMap) {
    struct stat out, back;
    ASSERT_EQ(stat(kGain, &out), 0);
    ASSERT_EQ(stat(kGainBack, &back), 0);
    EXPECT_TRUE(S_ISCHR(out.st_mode));
    EXPECT_TRUE(S_ISCHR(back.st_mode));
    // 81 is the character major of video4linux devices. The two nodes differ only in device
    // number.
    EXPECT_EQ(major(out.st_rdev), 81u);
    EXPECT_NE(out.st_rdev, back.st_rdev);

    struct Caps {
        const char* path;
        uint32_t device_caps;
    };
    for (const Caps& c : {Caps{kGain, V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING | V4L2_CAP_READWRITE},
                          Caps{kGainBack, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_READWRITE}}) {
        Fd fd(c.path);
        v4l2_capability cap{};
        ASSERT_EQ(ioctl_errno(fd.get(), VIDIOC_QUERYCAP, &cap), 0) << c.path;
        EXPECT_EQ(cap.device_caps, c.device_caps) << c.path;
        // capabilities is device_caps with DEVICE_CAPS added, as V4L2 requires for a node that
        // reports device_caps.
        EXPECT_EQ(cap.capabilities, c.device_caps | V4L2_CAP_DEVICE_CAPS) << c.path;
    }

    EXPECT_EQ(held(kGain), nullptr);
    const Bytes map = map_of(12, 1);
    // Written with write(), so send reports 0 rather than DQBUF flags.
    ASSERT_EQ(send(kGain, Way::rw, map, 12), 0);
    EXPECT_EQ(held(kGain), common::to_hex(map));
    EXPECT_EQ(held(kGainBack), common::to_hex(map)) << "both nodes are one stage";
    EXPECT_EQ(held(kDist), nullptr) << "the other stage is apart";

    // Loading either path again replaces the pair: a stage without readback has one node.
    fk_.load({{"kind", "xform"}, {"path", kGainBack}, {"width", 1}, {"height", 1}});
    // The old output path no longer has state, and its device file is gone.
    EXPECT_EQ(fk_.state(kGain), nullptr);
    EXPECT_EQ(held(kGainBack), nullptr);
    EXPECT_EQ(stat(kGain, &out), -1);
}

TEST_F(FakeKernelXform, FormatsFollowTheNodeTheHeldMapAndTheOverrides) {
    Fd out(kDist), back(kDistBack);
    int err = 0;
    const v4l2_pix_format o = format(out.get(), kOut, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(o.width, 2u);
    EXPECT_EQ(o.height, 2u);
    // 2 elements of 8 bytes give 16 per line; 16 times 2 rows gives 32.
    EXPECT_EQ(o.bytesperline, 16u);
    EXPECT_EQ(o.sizeimage, 32u);
    EXPECT_EQ(o.pixelformat, V4L2_PIX_FMT_GREY);
    format(out.get(), kCap, &err);
    EXPECT_EQ(err, EINVAL) << "the output node has no capture format";
    format(back.get(), kOut, &err);
    EXPECT_EQ(err, EINVAL) << "the readback node has no output format";

    v4l2_pix_format b = format(back.get(), kCap, &err);
    ASSERT_EQ(err, 0);
    // The readback format describes the held map, so it is zero before any is sent.
    EXPECT_EQ(b.width, 0u) << "nothing held yet";
    EXPECT_EQ(b.sizeimage, 0u);
    ASSERT_EQ(send(kDist, Way::rw, map_of(32, 3), 32), 0);
    b = format(back.get(), kCap);
    EXPECT_EQ(b.width, 2u);
    EXPECT_EQ(b.height, 2u);
    EXPECT_EQ(b.bytesperline, 16u);
    EXPECT_EQ(b.sizeimage, 32u);

    // A core that shifts to a bigger map, and a node that claims other sizes.
    update(kDistBack,
           {{"map_hex", common::to_hex(map_of(48, 0))}, {"output", {{"bytesperline", 99}, {"sizeimage", 40}}}});
    // 48 held bytes at 16 per line give 3 rows. The readback follows the new map, while the output
    // override changes only the output node.
    b = format(back.get(), kCap);
    EXPECT_EQ(b.height, 3u);
    EXPECT_EQ(b.sizeimage, 48u);
    const v4l2_pix_format changed = format(out.get(), kOut);
    EXPECT_EQ(changed.bytesperline, 99u);
    EXPECT_EQ(changed.sizeimage, 40u);
    // The override shows up under the output node's format in the state.
    EXPECT_EQ(fk_.state(kDist)["output"]["format"]["sizeimage"], 40);
    update(kDist, {{"sizeimage", nullptr}});
    EXPECT_EQ(format(out.get(), kOut).sizeimage, 32u) << "null drops an override";
}

TEST_F(FakeKernelXform, EveryWayWritesAMapAndReadsItBackByteIdentical) {
    struct Stage {
        const char *out, *back;
        size_t size;
    };
    uint8_t seed = 10;
    // Two stages, three ways in and three ways back: 18 round trips. seed grows each time, so a
    // stale map could not pass for the new one.
    for (const Stage& s : {Stage{kGain, kGainBack, 12}, Stage{kDist, kDistBack, 32}}) {
        for (Way in : {Way::userptr, Way::mmap, Way::rw}) {
            for (Way back : {Way::userptr, Way::mmap, Way::rw}) {
                const Bytes map = map_of(s.size, seed++);
                const long sent = send(s.out, in, map, static_cast<uint32_t>(s.size));
                ASSERT_GE(sent, 0) << s.out << " " << name(in);
                EXPECT_EQ(sent & V4L2_BUF_FLAG_ERROR, 0) << s.out << " " << name(in);
                uint32_t flags = 0;
                EXPECT_EQ(take_back(s.back, back, s.size, &flags), map)
                    << s.out << " " << name(in) << " " << name(back);
                EXPECT_EQ(flags & V4L2_BUF_FLAG_ERROR, 0u);
                EXPECT_EQ(held(s.out), common::to_hex(map));
            }
        }
    }
    // Every Mapped made by send and take_back was unmapped before this point.
    EXPECT_EQ(fk_.live_mappings(), 0u);
}

TEST_F(FakeKernelXform, TheCoreRefusesAMapOfAnotherSizeOrWhenTold) {
    const Bytes first = map_of(12, 1);
    // USERPTR flags carry only the timestamp kind; MAPPED appears for MMAP, whose buffer is still
    // mapped at DQBUF.
    ASSERT_EQ(send(kGain, Way::userptr, first, 12), V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
    for (Way w : {Way::userptr, Way::mmap}) {
        const long mapped = w == Way::mmap ? V4L2_BUF_FLAG_MAPPED : 0;
        // 11 bytes against a sizeimage of 12: the buffer completes with ERROR and the held map
        // stays first.
        EXPECT_EQ(send(kGain, w, map_of(12, 50), 11), V4L2_BUF_FLAG_ERROR | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | mapped)
            << name(w);
        EXPECT_EQ(held(kGain), common::to_hex(first)) << name(w);
    }
    // The next two maps are refused whatever their size. Here one goes by MMAP and one by write(),
    // and the counter then reads 0.
    update(kGain, {{"refuse", 2}});
    EXPECT_EQ(send(kGain, Way::mmap, map_of(12, 60), 12) & V4L2_BUF_FLAG_ERROR, V4L2_BUF_FLAG_ERROR);
    // A map written by write() and refused is lost without a word.
    EXPECT_EQ(send(kGain, Way::rw, map_of(12, 61), 12), 0);
    EXPECT_EQ(held(kGain), common::to_hex(first));
    EXPECT_EQ(fk_.state(kGain)["refuse"], 0);
    const Bytes next = map_of(12, 62);
    EXPECT_EQ(send(kGain, Way::mmap, next, 12), V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_MAPPED);
    EXPECT_EQ(held(kGain), common::to_hex(next));

    // Nothing held: a readback buffer completes with an error and no bytes.
    update(kGain, {{"map_hex", nullptr}});
    uint32_t flags = 0;
    EXPECT_TRUE(take_back(kGainBack, Way::mmap, 12, &flags).empty());
    EXPECT_EQ(flags & V4L2_BUF_FLAG_ERROR, V4L2_BUF_FLAG_ERROR);
    EXPECT_TRUE(take_back(kGainBack, Way::rw, 12).empty());
}

TEST_F(FakeKernelXform, RequestsRefuseWhatAVb2QueueRefuses) {
    // Reloaded so the output offers only MMAP and the readback offers no memory at all.
    fk_.load({{"kind", "xform"},
              {"path", kGain},
              {"readback_path", kGainBack},
              {"width", 4},
              {"height", 3},
              {"output", {{"memory", {"mmap"}}}},
              {"readback", {{"memory", json::array()}}}});
    Fd out(kGain), back(kGainBack);
    Bytes user(12);
    EXPECT_EQ(reqbufs(out.get(), kCap, V4L2_MEMORY_MMAP, 1), EINVAL) << "another type";
    EXPECT_EQ(reqbufs(out.get(), kOut, V4L2_MEMORY_USERPTR, 1), EINVAL) << "memory not offered";
    EXPECT_EQ(reqbufs(back.get(), kCap, V4L2_MEMORY_MMAP, 1), EINVAL) << "no memory offered";
    EXPECT_EQ(reqbufs(back.get(), kCap, V4L2_MEMORY_USERPTR, 1), EINVAL);
    EXPECT_EQ(stream(out.get(), VIDIOC_STREAMON, kOut), EINVAL) << "no buffers";
    EXPECT_EQ(dqbuf(out.get(), kOut, V4L2_MEMORY_MMAP).err, EINVAL) << "not streaming";

    uint32_t granted = 0;
    ASSERT_EQ(reqbufs(out.get(), kOut, V4L2_MEMORY_MMAP, 4, &granted), 0);
    // The node grants one buffer whatever count is asked.
    EXPECT_EQ(granted, 1u);
    v4l2_buffer qb{};
    qb.type = kOut;
    qb.index = 1;
    EXPECT_EQ(ioctl_errno(out.get(), VIDIOC_QUERYBUF, &qb), EINVAL) << "one buffer only";
    qb.index = 0;
    ASSERT_EQ(ioctl_errno(out.get(), VIDIOC_QUERYBUF, &qb), 0);
    // The buffer length equals sizeimage, 4 times 3.
    EXPECT_EQ(qb.length, 12u);
    EXPECT_EQ(qb.memory, V4L2_MEMORY_MMAP);
    EXPECT_EQ(qbuf_userptr(out.get(), kOut, user.data(), 12, 12).err, EINVAL) << "other memory than allocated";
    EXPECT_EQ(qbuf_mmap(out.get(), kCap, 12).err, EINVAL) << "another type";
    EXPECT_EQ(qbuf_mmap(out.get(), kOut, 13).err, EINVAL) << "more bytes than the buffer";
    EXPECT_EQ(stream(out.get(), VIDIOC_STREAMON, kCap), EINVAL);
    EXPECT_EQ(stream(out.get(), VIDIOC_STREAMOFF, kCap), EINVAL);
    ASSERT_EQ(qbuf_mmap(out.get(), kOut, 12).err, 0);
    // The single buffer is already with the driver.
    EXPECT_EQ(qbuf_mmap(out.get(), kOut, 12).err, EINVAL) << "already queued";
    // STREAMOFF gives back the queued buffer; it can be queued again.
    EXPECT_EQ(stream(out.get(), VIDIOC_STREAMOFF, kOut), 0);
    // After STREAMOFF the state shows nothing queued.
    EXPECT_EQ(fk_.state(kGain)["queued"], 0);
    EXPECT_EQ(qbuf_mmap(out.get(), kOut, 12).err, 0);
}

TEST_F(FakeKernelXform, UserPointerBuffersMustHoldAWholeImage) {
    Fd out(kDist);
    Bytes user(64);
    ASSERT_EQ(reqbufs(out.get(), kOut, V4L2_MEMORY_USERPTR, 1), 0);
    // A USERPTR buffer must hold sizeimage bytes, 32 here.
    EXPECT_EQ(qbuf_userptr(out.get(), kOut, user.data(), 31, 31).err, EINVAL) << "shorter than sizeimage";
    EXPECT_EQ(qbuf_userptr(out.get(), kOut, user.data(), 32, 33).err, EINVAL) << "bytesused past length";
    // bytesused 0 is the whole buffer, here longer than a map: refused.
    ASSERT_EQ(qbuf_userptr(out.get(), kOut, user.data(), 64, 0).err, 0);
    ASSERT_EQ(stream(out.get(), VIDIOC_STREAMON, kOut), 0);
    const Buffer d = dqbuf(out.get(), kOut, V4L2_MEMORY_USERPTR);
    ASSERT_EQ(d.err, 0);
    // The refused buffer still comes back with its bytesused, length and address, flagged ERROR,
    // and nothing is held.
    EXPECT_EQ(d.b.bytesused, 64u);
    EXPECT_EQ(d.b.length, 64u);
    EXPECT_EQ(d.b.m.userptr, reinterpret_cast<unsigned long>(user.data()));
    EXPECT_EQ(d.b.flags & V4L2_BUF_FLAG_ERROR, V4L2_BUF_FLAG_ERROR);
    EXPECT_EQ(held(kDist), nullptr);
    // Queued while streaming: taken at once.
    const Bytes map = map_of(32, 9);
    std::memcpy(user.data(), map.data(), 32);
    // Queued with bytesused 32, the exact map size, while streaming, so DQBUF finds it done
    // without another STREAMON.
    ASSERT_EQ(qbuf_userptr(out.get(), kOut, user.data(), 64, 32).err, 0);
    EXPECT_EQ(dqbuf(out.get(), kOut, V4L2_MEMORY_USERPTR).b.flags & V4L2_BUF_FLAG_ERROR, 0u);
    EXPECT_EQ(held(kDist), common::to_hex(map));
}

// A page of its own, whose protection a test changes to see which accesses the node makes.
class Page {
public:
    // One private anonymous page. allow() changes its protection and reports whether mprotect
    // succeeded.
    Page()
        : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
          p_(static_cast<uint8_t*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
    ~Page() { munmap(p_, size_); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    uint8_t* get() const { return p_; }
    bool allow(int prot) const { return mprotect(p_, size_, prot) == 0; }

private:
    size_t size_;
    uint8_t* p_;
};

// EXPECT_DEATH runs its statement in a child process. A node access that faults kills only the
// child, and the parent's queue and pages are unchanged.
TEST_F(FakeKernelXform, TheDmaEngineReachesAUserPointerBufferUntilItIsGivenBack) {
    const Bytes map = map_of(12, 40), sent = map_of(12, 41);
    // Setting map_hex directly gives the readback something to deliver without a send.
    update(kGain, {{"map_hex", common::to_hex(map)}});
    Page out_page, back_page;
    ASSERT_NE(out_page.get(), MAP_FAILED);
    ASSERT_NE(back_page.get(), MAP_FAILED);
    std::memcpy(out_page.get(), sent.data(), 12);
    // 0xee marks bytes the node has not written.
    std::memset(back_page.get(), 0xee, 12);
    Fd out(kGain), back(kGainBack);
    ASSERT_EQ(reqbufs(out.get(), kOut, V4L2_MEMORY_USERPTR, 1), 0);
    ASSERT_EQ(reqbufs(back.get(), kCap, V4L2_MEMORY_USERPTR, 1), 0);
    ASSERT_EQ(qbuf_userptr(out.get(), kOut, out_page.get(), 12, 12).err, 0);
    // Both buffers are queued and neither node streams yet.
    ASSERT_EQ(qbuf_userptr(back.get(), kCap, back_page.get(), 12, 0).err, 0);

    // Queued: every call on the node reads an output buffer and writes a readback one.
    ASSERT_TRUE(out_page.allow(PROT_READ));
    // Read-only access is enough for the output node, so a queued output buffer is read and never
    // written.
    EXPECT_EQ(format(out.get(), kOut).sizeimage, 12u) << "an output buffer is only read";
    ASSERT_TRUE(out_page.allow(PROT_NONE));
    EXPECT_DEATH(format(out.get(), kOut), "");
    pollfd p{out.get(), POLLOUT, 0};
    // poll on the output node reaches the buffer too.
    EXPECT_DEATH(poll(&p, 1, 0), "");
    ASSERT_TRUE(back_page.allow(PROT_READ));
    // The readback node writes its queued buffer on each call, so a read-only page faults.
    EXPECT_DEATH(format(back.get(), kCap), "");
    auto read_one = [&] {
        uint8_t byte;
        return ::read(back.get(), &byte, 1);
    };
    EXPECT_DEATH(read_one(), "");
    // Memory still owned is left as it was.
    ASSERT_TRUE(back_page.allow(PROT_READ | PROT_WRITE));
    format(back.get(), kCap);
    // Although the node writes it, the buffer keeps its 0xee bytes until a map completes it.
    EXPECT_EQ(Bytes(back_page.get(), back_page.get() + 12), Bytes(12, 0xee));

    // Completed, still the driver's until dequeued; then no call reaches it.
    ASSERT_EQ(stream(back.get(), VIDIOC_STREAMON, kCap), 0);
    // STREAMON completes the readback buffer with the held map.
    EXPECT_EQ(Bytes(back_page.get(), back_page.get() + 12), map);
    ASSERT_TRUE(back_page.allow(PROT_READ));
    // Completed but not yet dequeued, the buffer is still written on each call.
    EXPECT_DEATH(format(back.get(), kCap), "");
    ASSERT_TRUE(back_page.allow(PROT_READ | PROT_WRITE));
    ASSERT_EQ(dqbuf(back.get(), kCap, V4L2_MEMORY_USERPTR).err, 0);
    ASSERT_TRUE(back_page.allow(PROT_NONE));
    // After DQBUF the page can be PROT_NONE and calls on the node still succeed.
    EXPECT_EQ(format(back.get(), kCap).sizeimage, 12u);
    EXPECT_EQ(stream(back.get(), VIDIOC_STREAMOFF, kCap), 0);

    // STREAMOFF gives a queued buffer back; so does the owner's close, which reaches it first.
    ASSERT_TRUE(out_page.allow(PROT_READ));
    // STREAMOFF reads the queued output buffer once more before giving it back.
    ASSERT_EQ(stream(out.get(), VIDIOC_STREAMOFF, kOut), 0);
    ASSERT_TRUE(out_page.allow(PROT_NONE));
    EXPECT_EQ(format(out.get(), kOut).sizeimage, 12u);
    ASSERT_TRUE(out_page.allow(PROT_READ));
    ASSERT_EQ(qbuf_userptr(out.get(), kOut, out_page.get(), 12, 12).err, 0);
    ASSERT_TRUE(out_page.allow(PROT_NONE));
    // Closing the owning file reaches the queued buffer, so with PROT_NONE the child dies.
    EXPECT_DEATH(out = Fd(), "");
    ASSERT_TRUE(out_page.allow(PROT_READ));
    // In the parent the close is made with read access, giving the buffer back.
    out = Fd();
    ASSERT_TRUE(out_page.allow(PROT_NONE));
    Fd again(kGain);
    EXPECT_EQ(format(again.get(), kOut).sizeimage, 12u);
    // The output buffer was queued but never streamed, so the held map is still the one set by
    // map_hex.
    EXPECT_EQ(held(kGain), common::to_hex(map)) << "never streamed, the output map was not taken";
}

TEST_F(FakeKernelXform, TheQueueBelongsToTheFileThatAllocatedIt) {
    Fd owner(kGain), other(kGain);
    ASSERT_EQ(reqbufs(owner.get(), kOut, V4L2_MEMORY_MMAP, 1), 0);
    // Once one file has allocated, other files get EBUSY for REQBUFS (even count 0), QBUF,
    // STREAMON and write().
    EXPECT_EQ(reqbufs(other.get(), kOut, V4L2_MEMORY_MMAP, 1), EBUSY);
    EXPECT_EQ(reqbufs(other.get(), kOut, V4L2_MEMORY_MMAP, 0), EBUSY);
    EXPECT_EQ(qbuf_mmap(other.get(), kOut, 12).err, EBUSY);
    EXPECT_EQ(stream(other.get(), VIDIOC_STREAMON, kOut), EBUSY);
    EXPECT_EQ(::write(other.get(), "x", 1), -1);
    EXPECT_EQ(errno, EBUSY);
    // The owner's write() is refused too while its streaming queue is allocated.
    EXPECT_EQ(::write(owner.get(), "x", 1), -1) << "streaming I/O holds the queue";
    EXPECT_EQ(errno, EBUSY);

    {
        Mapped m(owner.get(), kOut);
        ASSERT_NE(m.p, MAP_FAILED);
        EXPECT_EQ(fk_.live_mappings(), 1u);
        EXPECT_EQ(fk_.state(kGain)["mapped"], 1);
        // A live mapping blocks freeing and reallocating.
        EXPECT_EQ(reqbufs(owner.get(), kOut, V4L2_MEMORY_MMAP, 0), EBUSY) << "memory in use";
        EXPECT_EQ(reqbufs(owner.get(), kOut, V4L2_MEMORY_MMAP, 1), EBUSY) << "reallocation too";
    }
    EXPECT_EQ(fk_.live_mappings(), 0u);
    ASSERT_EQ(qbuf_mmap(owner.get(), kOut, 12).err, 0);
    ASSERT_EQ(stream(owner.get(), VIDIOC_STREAMON, kOut), 0);
    // Streaming blocks freeing and reallocating as well.
    EXPECT_EQ(reqbufs(owner.get(), kOut, V4L2_MEMORY_MMAP, 0), EBUSY) << "streaming";
    EXPECT_EQ(reqbufs(owner.get(), kOut, V4L2_MEMORY_MMAP, 1), EBUSY);
    ASSERT_EQ(stream(owner.get(), VIDIOC_STREAMOFF, kOut), 0);
    // Idle and unmapped, the owner may switch memory to USERPTR.
    EXPECT_EQ(reqbufs(owner.get(), kOut, V4L2_MEMORY_USERPTR, 1), 0) << "reallocates when idle";
    EXPECT_EQ(fk_.state(kGain)["memory"], "userptr");

    // The owner's close frees the queue for another file.
    owner = Fd();
    // The owner's close frees its buffers, and the other file can then allocate.
    EXPECT_EQ(fk_.state(kGain)["buffers"], 0);
    EXPECT_EQ(reqbufs(other.get(), kOut, V4L2_MEMORY_MMAP, 1), 0);
}

TEST_F(FakeKernelXform, DequeueWaitsForTheCoreAndCanBeToldToSayEagain) {
    Fd back(kGainBack);
    update(kGain, {{"map_hex", common::to_hex(map_of(12, 4))}});
    ASSERT_EQ(reqbufs(back.get(), kCap, V4L2_MEMORY_MMAP, 1), 0);
    ASSERT_EQ(stream(back.get(), VIDIOC_STREAMON, kCap), 0);
    // Streaming with nothing queued, DQBUF answers EAGAIN and poll reports nothing.
    EXPECT_EQ(dqbuf(back.get(), kCap, V4L2_MEMORY_MMAP).err, EAGAIN) << "nothing queued";
    pollfd p{back.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);

    // The next two DQBUFs answer EAGAIN even though the buffer is done, while poll already reports
    // POLLIN.
    update(kGainBack, {{"dqbuf_eagain", 2}});
    ASSERT_EQ(qbuf_mmap(back.get(), kCap, 0).err, 0);
    for (int i = 0; i < 2; ++i) {
        p.revents = 0;
        EXPECT_EQ(poll(&p, 1, 0), 1) << i;
        EXPECT_EQ(p.revents, POLLIN) << i;
        EXPECT_EQ(dqbuf(back.get(), kCap, V4L2_MEMORY_MMAP).err, EAGAIN) << i;
    }
    const Buffer d = dqbuf(back.get(), kCap, V4L2_MEMORY_MMAP);
    EXPECT_EQ(d.err, 0);
    EXPECT_EQ(d.b.bytesused, 12u);
    // The first completed buffer has sequence 0 and carries the whole 12-byte map.
    EXPECT_EQ(d.b.sequence, 0u);
}

TEST_F(FakeKernelXform, ReadAndWriteMoveAtMostAChunkAndHonourReadyAndZeroIo) {
    // chunk 5 caps each read() or write() at 5 bytes: 12 bytes move as 5, 5, 2.
    update(kGain, {{"output", {{"chunk", 5}}}, {"readback", {{"chunk", 5}}}});
    const Bytes map = map_of(12, 20);
    Fd out(kGain), back(kGainBack);
    std::vector<ssize_t> moved;
    for (size_t at = 0; at < 12;) {
        const ssize_t n = ::write(out.get(), map.data() + at, 12 - at);
        ASSERT_GT(n, 0);
        moved.push_back(n);
        at += static_cast<size_t>(n);
        if (at < 12) {
            // Partial writes are gathered, and nothing is held until all 12 bytes arrive.
            EXPECT_EQ(held(kGain), nullptr) << "not yet whole";
        }
    }
    EXPECT_EQ(moved, (std::vector<ssize_t>{5, 5, 2}));
    EXPECT_EQ(held(kGain), common::to_hex(map));

    uint8_t buf[32];
    moved.clear();
    Bytes got;
    for (ssize_t n; (n = ::read(back.get(), buf, sizeof buf)) > 0;) {
        moved.push_back(n);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(moved, (std::vector<ssize_t>{5, 5, 2}));
    EXPECT_EQ(got, map);

    // A fresh file, since the first readback file has read to the end.
    Fd again(kGainBack);
    // The next two I/O calls return 0: one write() on the output, then one read() on the readback.
    // The third call moves a full chunk.
    update(kGain, {{"zero_io", 2}});
    EXPECT_EQ(::write(out.get(), map.data(), 12), 0);
    EXPECT_EQ(::read(again.get(), buf, sizeof buf), 0);
    EXPECT_EQ(::read(again.get(), buf, sizeof buf), 5) << "zero_io spent";

    update(kGain, {{"ready", false}});
    pollfd p[2] = {{out.get(), POLLOUT, 0}, {again.get(), POLLIN, 0}};
    // With ready false, poll reports nothing and both directions answer EAGAIN.
    EXPECT_EQ(poll(p, 2, 0), 0);
    EXPECT_EQ(::write(out.get(), map.data(), 12), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(::read(again.get(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    update(kGain, {{"ready", true}});
    p[0].events = POLLOUT | POLLWRNORM | POLLIN;
    p[1].events = POLLIN | POLLRDNORM | POLLOUT;
    EXPECT_EQ(poll(p, 2, 0), 2);
    // Each node reports only its own direction, even when both directions are asked.
    EXPECT_EQ(p[0].revents, POLLOUT | POLLWRNORM);
    EXPECT_EQ(p[1].revents, POLLIN | POLLRDNORM);
}

TEST_F(FakeKernelXform, CapabilitiesDecideWhichWaysANodeHas) {
    struct Case {
        const char* what;
        uint32_t caps;
        // A node without STREAMING answers REQBUFS with ENOTTY.
        int reqbufs_err;  // of an MMAP REQBUFS
        // Without READWRITE, write() is EINVAL. In "both", the MMAP REQBUFS just made holds the
        // queue, so write() is EBUSY.
        int write_err;    // 0: the write is taken
    };
    const Case cases[] = {
        {"both", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING | V4L2_CAP_READWRITE, 0, EBUSY},
        {"read/write only", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_READWRITE, ENOTTY, 0},
        {"streaming only", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, 0, EINVAL},
        {"neither", V4L2_CAP_VIDEO_OUTPUT, ENOTTY, EINVAL},
    };
    for (const Case& c : cases) {
        fk_.load({{"kind", "xform"},
                  {"path", kGain},
                  {"width", 4},
                  {"height", 3},
                  {"output", {{"capabilities", c.caps | V4L2_CAP_DEVICE_CAPS}}}});
        Fd fd(kGain);
        v4l2_capability cap{};
        ASSERT_EQ(ioctl_errno(fd.get(), VIDIOC_QUERYCAP, &cap), 0);
        EXPECT_EQ(cap.device_caps, c.caps) << c.what;
        EXPECT_EQ(reqbufs(fd.get(), kOut, V4L2_MEMORY_MMAP, 1), c.reqbufs_err) << c.what;
        const Bytes map = map_of(12, 30);
        const ssize_t n = ::write(fd.get(), map.data(), map.size());
        EXPECT_EQ(n < 0 ? errno : 0, c.write_err) << c.what;
        // Only a write() that was taken leaves a held map.
        EXPECT_EQ(held(kGain), c.write_err ? json(nullptr) : json(common::to_hex(map))) << c.what;
        pollfd p{fd.get(), POLLOUT, 0};
        EXPECT_EQ(poll(&p, 1, 0), 1) << c.what;
        // POLLOUT only when read/write is offered and no buffers were allocated; otherwise
        // POLLERR. "both" allocated and so gets POLLERR.
        EXPECT_EQ(p.revents, c.caps & V4L2_CAP_READWRITE && c.reqbufs_err ? POLLOUT : POLLERR) << c.what;
    }
}

TEST_F(FakeKernelXform, TheCallLogShowsEachBufferRequest) {
    // buffer_length 4096 makes QUERYBUF, QBUF and mmap report 4096, though the map is 12 bytes.
    fk_.load({{"kind", "xform"},
              {"path", kGain},
              {"width", 4},
              {"height", 3},
              {"map_hex", common::to_hex(map_of(12, 0))},
              {"output", {{"buffer_length", 4096}}}});
    EXPECT_EQ(held(kGain), common::to_hex(map_of(12, 0))) << "a map held from the start";
    // Clearing the log leaves only the calls made by this send.
    fk_.clear_log();
    EXPECT_EQ(send(kGain, Way::mmap, map_of(12, 5), 12), V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_MAPPED);
    const json log = fk_.calls(kGain);
    // Returns the first logged entry with that op, or a null json when there is none.
    auto entry = [&](const std::string& op) {
        for (const auto& e : log)
            if (e["op"] == op) return e;
        return json();
    };
    const json req = entry("VIDIOC_REQBUFS");
    EXPECT_EQ(req["type"], kOut);
    EXPECT_EQ(req["memory"], V4L2_MEMORY_MMAP);
    EXPECT_EQ(req["count"], 1);
    // The log records both the count asked for and the count granted.
    EXPECT_EQ(req["granted"], 1);
    EXPECT_EQ(entry("VIDIOC_QUERYBUF")["length"], 4096) << "buffer_length";
    const json q = entry("VIDIOC_QBUF");
    EXPECT_EQ(q["index"], 0);
    EXPECT_EQ(q["bytesused"], 12);
    EXPECT_EQ(q["length"], 4096);
    const json d = entry("VIDIOC_DQBUF");
    EXPECT_EQ(d["bytesused"], 12);
    EXPECT_EQ(d["flags"], V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_MAPPED);
    EXPECT_EQ(entry("mmap")["length"], 4096);
    EXPECT_EQ(entry("VIDIOC_STREAMON")["type"], kOut);
}

}  // namespace
