/*
 * Thin POSIX helpers for walking and reading sysfs, with failures returned as Result.
 * for_each_entry lists a directory in readdir order, skips "." and "..", and lets a visitor
 * continue, stop or abort. first_entry_with_prefix builds on it. read_file loads a whole file and
 * path_exists checks for a path with stat.
 */
#include "sarn/sysfs.hpp"

#include "common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace sarn {

namespace fs = std::filesystem;

Result<void> for_each_entry(const fs::path& dir, const std::function<Result<bool>(const EntryResult&)>& visit) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return fail(Error::io_errno(errno));
    for (;;) {
        // readdir returns null both at the end and on an error, and only a reset errno tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (!entry) {
            if (errno == 0) return {};
            // A failed read is reported to the visitor like the kernel reports it: once.
            auto go_on = visit(std::unexpected(common::IoError::from_errno(errno)));
            if (!go_on) return fail(std::move(go_on.error()));
            return {};
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        auto go_on = visit(dir / entry->d_name);
        if (!go_on) return fail(std::move(go_on.error()));
        // A visitor answering false ends the walk as success.
        if (!*go_on) return {};
    }
}

Result<void> read_file(const fs::path& path, std::string& bytes) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::io_errno(errno));
    // The string is cleared only after a successful open, so a failed open leaves the caller's
    // bytes untouched.
    bytes.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::io_errno(errno));
        }
        if (n == 0) return {};
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

bool path_exists(const fs::path& path) {
    struct stat st;
    // stat follows symlinks, so a dangling link and any other stat failure both count as absent.
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::optional<fs::path>> first_entry_with_prefix(const fs::path& dir, std::string_view prefix) {
    std::optional<fs::path> found;
    auto listed = for_each_entry(dir, [&](const EntryResult& entry) -> Result<bool> {
        // Entry errors are passed over. After a read error the result is empty, not a failure.
        if (!entry) return true;
        if (!entry->filename().native().starts_with(prefix)) return true;
        found = *entry;
        return false;
    });
    if (!listed) return fail(std::move(listed.error()));
    return found;
}

}  // namespace sarn
