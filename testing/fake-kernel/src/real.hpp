#pragma once
// The real libc functions, for the fake kernel's own use.

#include <sys/types.h>

#include <cstddef>

namespace fake_kernel {
ssize_t real_write(int fd, const void* buf, size_t count);
}  // namespace fake_kernel
