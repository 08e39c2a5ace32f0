#pragma once
// What the V4L2 models share: numbers and texts of descriptions, fixed kernel fields, request names.

#include "device.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace fake_kernel {

// A JSON number, or a string in C notation ("0x9f0903"); a negative one wraps as in C.
uint64_t number(const json& v);
int64_t signed_number(const json& v);

// A text field is given as "key" (UTF-8) or "key_hex" (raw bytes).
std::vector<uint8_t> text_field(const json& d, const std::string& key, const std::string& fallback = {});

// Fills n bytes from src, zero padded; an empty source has no data() to copy from.
void copy_bytes(void* dst, size_t n, const std::vector<uint8_t>& src);

template <typename Char, size_t N>
void copy_field(Char (&dst)[N], const std::vector<uint8_t>& src) {
    copy_bytes(dst, N, src);
}

// A pixel format given as "fourcc" (with "big_endian") or as a number "code".
uint32_t fourcc_of(const json& f);

// "VIDIOC_QBUF" and the like, or "ioctl_0x..." for a request no model knows.
std::string v4l2_ioctl_name(unsigned long request);

}  // namespace fake_kernel
