/*
 * Wraps ioctl so each V4L2 request returns either the call's non-negative result or the errno it
 * left, as std::expected. The explicit instantiations fix the argument types this template is
 * built for. The three extended-control functions are thin named forms of the same call.
 */
#include "dornel/device.hpp"

#include <sys/ioctl.h>

#include <cerrno>

namespace dornel {

template <typename Arg>
std::expected<int, int> v4l2_ioctl(int fd, unsigned long request, Arg* arg) {
    const int r = ::ioctl(fd, request, arg);
    // errno is read straight after the failing call, before any other call can overwrite it.
    if (r < 0) return std::unexpected(errno);
    return r;
}

template std::expected<int, int> v4l2_ioctl(int, unsigned long, v4l2_capability*);
template std::expected<int, int> v4l2_ioctl(int, unsigned long, v4l2_fmtdesc*);
template std::expected<int, int> v4l2_ioctl(int, unsigned long, v4l2_requestbuffers*);
template std::expected<int, int> v4l2_ioctl(int, unsigned long, v4l2_buffer*);
template std::expected<int, int> v4l2_ioctl(int, unsigned long, int*);
template std::expected<int, int> v4l2_ioctl(int, unsigned long, v4l2_streamparm*);
template std::expected<int, int> v4l2_ioctl(int, unsigned long, v4l2_querymenu*);

std::expected<int, int> vidioc_query_ext_ctrl(int fd, v4l2_query_ext_ctrl& query) {
    return v4l2_ioctl(fd, VIDIOC_QUERY_EXT_CTRL, &query);
}
std::expected<int, int> vidioc_g_ext_ctrls(int fd, v4l2_ext_controls& controls) {
    return v4l2_ioctl(fd, VIDIOC_G_EXT_CTRLS, &controls);
}
std::expected<int, int> vidioc_s_ext_ctrls(int fd, v4l2_ext_controls& controls) {
    return v4l2_ioctl(fd, VIDIOC_S_EXT_CTRLS, &controls);
}

}  // namespace dornel
