// Descriptor helpers for device nodes: open, close and ioctl with EINTR retry.
#include "core-private.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelk/zelk-net.h"

namespace {

// A signal that interrupts the call is no answer from the device: ask again.
int ioctl_retry(int fd, unsigned long request, gpointer arg)
{
  // ioctl_retry calls ioctl again while it fails with EINTR, so callers see -1 only for real
  // failures, and errno then comes from that last failing call.
  int ret;
  do
    ret = ioctl(fd, request, arg);
  while (ret == -1 && errno == EINTR);
  return ret;
}

}  // namespace

gboolean zelk_core_fd_open(const gchar *device_file, gint *retfd) noexcept
{
  g_return_val_if_fail(device_file && retfd, FALSE);
  struct stat st;
  // Only character device nodes are accepted. A failed stat or any other file type returns FALSE
  // and leaves *retfd untouched.
  if (stat(device_file, &st) != 0 || !S_ISCHR(st.st_mode))
    return FALSE;
  // The descriptor is opened read-write and non-blocking. On success the caller owns it and
  // releases it with zelk_core_fd_close.
  const int fd = open(device_file, O_RDWR | O_NONBLOCK);
  if (fd < 0)
    return FALSE;
  *retfd = fd;
  return TRUE;
}

gboolean zelk_core_fd_close(gint fd) noexcept
{
  return close(fd) == 0;
}

gboolean zelk_core_fd_ioctl(gint fd, gulong request, gpointer arg) noexcept
{
  g_return_val_if_fail(arg, FALSE);
  return ioctl_retry(fd, request, arg) != -1;
}

// *retval receives the raw ioctl result, so requests that return a positive count can be read. It
// is -1 on failure.
gboolean zelk_core_fd_ioctl_return(gint fd, gulong request, gpointer arg, gint *retval) noexcept
{
  g_return_val_if_fail(arg && retval, FALSE);
  *retval = ioctl_retry(fd, request, arg);
  return *retval != -1;
}

gboolean zelk_core_fd_ioctl_ret_err(gint fd, gulong request, gpointer arg, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(arg, error, FALSE);
  if (ioctl_retry(fd, request, arg) != -1)
    return TRUE;
  // errno is saved before g_strerror and g_set_error run and is restored afterwards, so callers
  // can still inspect the ioctl failure.
  const int err = errno;
  g_set_error(error, ZELK_CORE_ERROR, ZELK_CORE_ERROR_IOCTL, "IOCTL error: %s", g_strerror(err));
  errno = err;
  return FALSE;
}
