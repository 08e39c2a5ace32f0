#pragma once
// For readers that take a path: the input's bytes as a file in memory or behind a pipe, reached
// through /proc/self/fd. One memory file for the whole run, rewritten for each input.

#include "fuzz-check.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

inline const char* fuzz_file(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    return path.c_str();
}

// The same bytes behind a pipe, whose size a reader cannot know beforehand. At most a pipe's
// capacity, so that they can be written before the reader starts.
class FuzzPipe {
public:
    static constexpr size_t kCapacity = 65536;
    FuzzPipe(const uint8_t* data, size_t size) {
        int fds[2];
        FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0);
        FUZZ_CHECK(fcntl(fds[1], F_SETPIPE_SZ, kCapacity) >= static_cast<int>(kCapacity));
        if (size > kCapacity) size = kCapacity;
        FUZZ_CHECK(write(fds[1], data, size) == static_cast<ssize_t>(size));
        ::close(fds[1]);
        fd_ = fds[0];
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~FuzzPipe() { ::close(fd_); }
    FuzzPipe(const FuzzPipe&) = delete;
    FuzzPipe& operator=(const FuzzPipe&) = delete;
    const char* path() const { return path_.c_str(); }

private:
    int fd_ = -1;
    std::string path_;
};

// What a writer put on a stream, as bytes.
struct FuzzMemStream {
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    FuzzMemStream() { FUZZ_CHECK(stream); }
    // Closes the stream; data and size hold everything written.
    void close() {
        FUZZ_CHECK(std::fclose(stream) == 0);
        stream = nullptr;
    }
    ~FuzzMemStream() {
        if (stream) std::fclose(stream);
        std::free(data);
    }
    FuzzMemStream(const FuzzMemStream&) = delete;
    FuzzMemStream& operator=(const FuzzMemStream&) = delete;
};
