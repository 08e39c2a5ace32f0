#pragma once
// Reaching the real libc from the fake kernel's own definitions of its functions.

#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace fake_kernel {

template <typename Fn>
Fn next_symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Declares real_NAME, the next definition of NAME after the fake's own.
#define REAL(name) static const auto real_##name = ::fake_kernel::next_symbol<decltype(&::name)>(#name);

ssize_t real_write(int fd, const void* buf, size_t count);

// A libc failure: -1 with errno set.
inline int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace fake_kernel
