// Extended control requests as the kernel's control framework answers them: string rules,
// room for payloads, and the flags that forbid access.

#include "fk_test.hpp"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace fake_kernel_test;

namespace {

// Ids of the controls that SetUp describes; kGain is the standard gain id, and the others exist
// only through the description.
constexpr uint32_t kText = 0x009f0b01, kFree = 0x009f0b02, kBlob = 0x009f0b03, kGain = V4L2_CID_GAIN,
                   kDisabled = 0x009f0b04, kReadOnly = 0x009f0b05, kWriteOnly = 0x009f0b06;
// Fill byte for caller buffers, so any byte the fake writes shows up as a change.
constexpr uint8_t kUntouched = 0x55;

class FakeKernelAccess : public ::testing::Test {
protected:
    void SetUp() override {
        fk_.load(
            {{"path", kNode},
             {"controls",
              {// 2 to 8 characters, an even number of them; no HAS_PAYLOAD flag, as a driver
               // need not set it for a string.
               {{"id", kText},
                {"type", V4L2_CTRL_TYPE_STRING},
                {"min", 2},
                {"max", 8},
                {"step", 2},
                {"elem_size", 9},
                {"payload", "ab"}},
               {{"id", kFree},
                {"type", V4L2_CTRL_TYPE_STRING},
                {"min", 0},
                {"max", 8},
                {"step", 0},
                {"elem_size", 9},
                {"flags", V4L2_CTRL_FLAG_HAS_PAYLOAD}},
               {{"id", kBlob},
                {"type", V4L2_CTRL_TYPE_U8},
                {"max", 255},
                {"elem_size", 1},
                {"elems", 4},
                {"flags", V4L2_CTRL_FLAG_HAS_PAYLOAD},
                {"payload_hex", "00ff10ee"}},
               {{"id", kGain}, {"type", V4L2_CTRL_TYPE_INTEGER}, {"max", 100}, {"value", 10}},
               {{"id", kDisabled}, {"type", V4L2_CTRL_TYPE_INTEGER}, {"max", 9}, {"flags", V4L2_CTRL_FLAG_DISABLED}},
               {{"id", kReadOnly},
                {"type", V4L2_CTRL_TYPE_INTEGER},
                {"max", 9},
                {"value", 4},
                {"flags", V4L2_CTRL_FLAG_READ_ONLY}},
               {{"id", kWriteOnly},
                {"type", V4L2_CTRL_TYPE_INTEGER},
                {"max", 9},
                {"flags", V4L2_CTRL_FLAG_WRITE_ONLY}}}}});
        // Move-assigned after load, so the node exists when it is opened.
        fd_ = Fd(kNode);
        ASSERT_GE(fd_.get(), 0);
    }
    // One request over the entries; its errno, 0 on success.
    int request(unsigned long which, std::vector<v4l2_ext_control>& entries, uint32_t* error_idx = nullptr) {
        // Count and pointer cover the whole vector; which is the ioctl request, and the control
        // class is always current values.
        v4l2_ext_controls req{};
        req.which = V4L2_CTRL_WHICH_CUR_VAL;
        req.count = static_cast<uint32_t>(entries.size());
        req.controls = entries.data();
        // A value that no check expects, so a check on error_idx passes only if the ioctl wrote
        // it.
        req.error_idx = 0xdead;
        const int err = ioctl_errno(fd_.get(), which, &req);
        if (error_idx) *error_idx = req.error_idx;
        return err;
    }
    // The stored text of a string control, as the state dump gives it.
    std::string stored(uint32_t id) {
        // The dump keeps a string control's bytes as hex, under its id in decimal.
        const auto hex = fk_.state(kNode)["controls"][std::to_string(id)].get<std::string>();
        std::string text;
        // Each two hex digits become one byte; a lone trailing digit is skipped, and the text ends
        // at the first zero byte.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return text.substr(0, text.find('\0'));
    }
    // For a string control, size is the length of the caller's buffer, terminator included.
    static v4l2_ext_control string_entry(uint32_t id, char* buffer, uint32_t size) {
        v4l2_ext_control x{};
        x.id = id;
        x.size = size;
        x.string = buffer;
        return x;
    }

    FakeKernel fk_;
    Fd fd_;
};

TEST_F(FakeKernelAccess, StringWritesTakeAnySizeAndKeepTheRangeAndStep) {
    struct Case {
        const char* what;
        uint32_t id;
        std::string bytes;  // what the caller's buffer starts with; the rest is kUntouched
        uint32_t size;
        int err;
        std::string settled;  // the stored text after the write
    };
    // The size limits how much the fake reads. With "abcdefgh" and size 5, five bytes are read,
    // the fifth becomes the end, and the four characters abcd are stored. Each failing case leaves
    // the start text ab in place.
    const Case cases[] = {
        {"a short buffer", kText, std::string("abcd", 5), 5, 0, "abcd"},
        {"a buffer larger than the control", kText, std::string("abcdef", 7), 16, 0, "abcdef"},
        {"the longest text", kText, std::string("abcdefgh", 9), 9, 0, "abcdefgh"},
        {"the longest text without room for more", kText, std::string("abcdefgh", 9), 64, 0, "abcdefgh"},
        {"the last byte read ends the text", kText, "abcdefgh", 5, 0, "abcd"},
        {"size 0", kText, std::string("abcd", 5), 0, ERANGE, "ab"},
        {"longer than the maximum", kText, std::string("abcdefghij", 11), 11, ERANGE, "ab"},
        {"shorter than the minimum", kText, std::string("", 1), 1, ERANGE, "ab"},
        {"off the step", kText, std::string("abc", 4), 4, ERANGE, "ab"},
        {"step 0 sets no rule", kFree, std::string("abc", 4), 4, 0, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> buffer(64, static_cast<char>(kUntouched));
        std::memcpy(buffer.data(), c.bytes.data(), c.bytes.size());
        // A copy taken before the requests, for checking later the bytes past the settled text.
        const std::vector<char> given = buffer;
        std::vector<v4l2_ext_control> entries{string_entry(c.id, buffer.data(), c.size)};
        const std::string before = stored(c.id);
        EXPECT_EQ(request(VIDIOC_TRY_EXT_CTRLS, entries), c.err);
        EXPECT_EQ(stored(c.id), before) << "a try stores nothing";
        // Put back in case the try changed it, so the set sees the same entry.
        entries[0].size = c.size;
        EXPECT_EQ(request(VIDIOC_S_EXT_CTRLS, entries), c.err);
        EXPECT_EQ(stored(c.id), c.settled);
        if (c.err == 0) {
            EXPECT_EQ(entries[0].size, c.size) << "a string's size is left as given";
            EXPECT_EQ(std::string(buffer.data()), c.settled) << "the settled text comes back";
            // From index settled size + 1 on (index 5 for abcd), the buffer must equal what was
            // given.
            EXPECT_TRUE(
                std::equal(buffer.begin() + c.settled.size() + 1, buffer.end(), given.begin() + c.settled.size() + 1))
                << "nothing past the terminator is written";
        }
        // Back to the start for the next case.
        char start[] = "ab";
        std::vector<v4l2_ext_control> reset{string_entry(kText, start, sizeof start)};
        // Restores ab, size 3 with its terminator, so that stored() for the next case starts from
        // the same text.
        ASSERT_EQ(request(VIDIOC_S_EXT_CTRLS, reset), 0);
    }
}

TEST_F(FakeKernelAccess, StringReadsNeedRoomForTheTextAndItsTerminator) {
    char text[] = "abcdef";
    std::vector<v4l2_ext_control> set{string_entry(kText, text, sizeof text)};
    ASSERT_EQ(request(VIDIOC_S_EXT_CTRLS, set), 0);
    // abcdef needs 7 bytes with its terminator, so sizes 1 and 6 fail with ENOSPC. size then
    // reports the element size 9, and the buffer stays unwritten.
    for (uint32_t size : {1u, 6u}) {
        std::vector<char> buffer(16, static_cast<char>(kUntouched));
        std::vector<v4l2_ext_control> get{string_entry(kText, buffer.data(), size)};
        EXPECT_EQ(request(VIDIOC_G_EXT_CTRLS, get), ENOSPC) << size;
        EXPECT_EQ(get[0].size, 9u) << "the control's element size";
        EXPECT_EQ(static_cast<uint8_t>(buffer[0]), kUntouched);
    }
    std::vector<char> buffer(16, static_cast<char>(kUntouched));
    std::vector<v4l2_ext_control> get{string_entry(kText, buffer.data(), 7)};
    ASSERT_EQ(request(VIDIOC_G_EXT_CTRLS, get), 0);
    EXPECT_STREQ(buffer.data(), "abcdef");
    EXPECT_EQ(static_cast<uint8_t>(buffer[7]), kUntouched) << "strlen + 1 bytes only";
}

// Four one-byte elements need 4 bytes, so size 3 fails all three requests with ENOSPC, and the
// stored bytes stay as described.
TEST_F(FakeKernelAccess, OtherPayloadsNeedRoomForTheWholeArray) {
    uint8_t blob[4] = {1, 2, 3, 4};
    for (unsigned long which : {VIDIOC_G_EXT_CTRLS, VIDIOC_S_EXT_CTRLS, VIDIOC_TRY_EXT_CTRLS}) {
        v4l2_ext_control x{};
        x.id = kBlob;
        x.size = 3;
        x.p_u8 = blob;
        std::vector<v4l2_ext_control> entries{x};
        EXPECT_EQ(request(which, entries), ENOSPC);
        EXPECT_EQ(entries[0].size, 4u) << "the size needed";
    }
    EXPECT_EQ(fk_.state(kNode)["controls"][std::to_string(kBlob)], "00ff10ee");
}

// A failed check before any write leaves every control as it was. error_idx then says
// nothing for a get or a set (count), and points at the entry for a try.
TEST_F(FakeKernelAccess, DisabledReadOnlyAndWriteOnlyControlsRefuseAsTheKernelDoes) {
    struct Case {
        const char* what;
        uint32_t id;
        int get_err, set_err;
    };
    // A read-only control still allows get, and a write-only control allows try and set. A
    // disabled or unknown id fails both with EINVAL.
    const Case cases[] = {
        {"a disabled control", kDisabled, EINVAL, EINVAL},
        {"a read-only control", kReadOnly, 0, EACCES},
        {"a write-only control", kWriteOnly, EACCES, 0},
        {"an unknown control", 0x009f0bff, EINVAL, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // gain comes first, so a refused target shows whether the entry before it was written.
        v4l2_ext_control gain{}, target{};
        gain.id = kGain;
        gain.value = 77;
        target.id = c.id;
        target.value = 3;
        uint32_t idx = 0;
        std::vector<v4l2_ext_control> entries{gain, target};
        EXPECT_EQ(request(VIDIOC_G_EXT_CTRLS, entries, &idx), c.get_err);
        if (c.get_err) {
            EXPECT_EQ(idx, 2u);
        }
        entries = {gain, target};
        EXPECT_EQ(request(VIDIOC_TRY_EXT_CTRLS, entries, &idx), c.set_err);
        if (c.set_err) {
            EXPECT_EQ(idx, 1u);
        }
        entries = {gain, target};
        EXPECT_EQ(request(VIDIOC_S_EXT_CTRLS, entries, &idx), c.set_err);
        if (c.set_err) {
            EXPECT_EQ(idx, 2u);
            EXPECT_EQ(fk_.state(kNode)["controls"][std::to_string(kGain)], 10) << "the entry before is not written";
        } else {
            EXPECT_EQ(fk_.state(kNode)["controls"][std::to_string(kGain)], 77);
            // The accepted set wrote 77 to gain; the plain control ioctl puts it back to 10 for
            // the next case's check.
            v4l2_control back{kGain, 10};
            ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_S_CTRL, &back), 0);
        }
    }
}

// abc has an odd length, off step 2 from min 2. gain, entry 0, is already stored as 20 when entry
// 1 fails with ERANGE, and error_idx names entry 1.
TEST_F(FakeKernelAccess, AStringOutOfItsRulesStopsASetAfterTheEntriesBefore) {
    v4l2_ext_control gain{};
    gain.id = kGain;
    gain.value = 20;
    char text[] = "abc";
    uint32_t idx = 0;
    std::vector<v4l2_ext_control> entries{gain, string_entry(kText, text, sizeof text)};
    EXPECT_EQ(request(VIDIOC_S_EXT_CTRLS, entries, &idx), ERANGE);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(fk_.state(kNode)["controls"][std::to_string(kGain)], 20) << "checked only once the writes began";
}

TEST_F(FakeKernelAccess, AStringIsAPayloadControlWhateverItsFlags) {
    // The description gives kText no flags, yet the query reports HAS_PAYLOAD. The dump holds its
    // full elem_size of 9 bytes, 18 hex digits.
    v4l2_query_ext_ctrl q{};
    q.id = kText;
    ASSERT_EQ(ioctl_errno(fd_.get(), VIDIOC_QUERY_EXT_CTRL, &q), 0);
    EXPECT_EQ(q.flags, static_cast<uint32_t>(V4L2_CTRL_FLAG_HAS_PAYLOAD));
    EXPECT_EQ(fk_.state(kNode)["controls"][std::to_string(kText)], "616200000000000000");
}

}  // namespace
