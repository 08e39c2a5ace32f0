#pragma once
// For readers that take a path: the input's bytes as a file in memory, reached through
// /proc/self/fd. One file for the whole run, rewritten for each input.

#include "fuzz-check.hpp"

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
