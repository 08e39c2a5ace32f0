#pragma once
// One V4L2 ioctl each, on a file descriptor: the result, or the errno of the failure.

#include <linux/videodev2.h>

#include <expected>

namespace dornel {

// Retries nothing: every caller decides what a failure means.
template <typename Arg>
std::expected<int, int> v4l2_ioctl(int fd, unsigned long request, Arg* arg);

std::expected<int, int> vidioc_query_ext_ctrl(int fd, v4l2_query_ext_ctrl& query);
std::expected<int, int> vidioc_g_ext_ctrls(int fd, v4l2_ext_controls& controls);
std::expected<int, int> vidioc_s_ext_ctrls(int fd, v4l2_ext_controls& controls);

}  // namespace dornel
