#pragma once
// Directory walks and file reads in the order and with the errors the kernel gives.

#include "common/io_error.hpp"
#include "sarn/error.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace sarn {

// One directory entry's path, or the error met reading it.
using EntryResult = std::expected<std::filesystem::path, common::IoError>;

// Calls `visit` for every entry of `dir` in the order the directory yields them ("." and ".."
// left out) until it returns false or an error. A directory that cannot be opened is Io.
Result<void> for_each_entry(const std::filesystem::path& dir,
                            const std::function<Result<bool>(const EntryResult&)>& visit);

// Reads a whole file; a failure is Io.
Result<void> read_file(const std::filesystem::path& path, std::string& bytes);

// Whether a path's metadata can be read (symbolic links followed).
bool path_exists(const std::filesystem::path& path);

// The first entry whose name begins with `prefix`; unreadable entries are skipped.
// A directory that cannot be opened is an error.
Result<std::optional<std::filesystem::path>> first_entry_with_prefix(const std::filesystem::path& dir,
                                                                     std::string_view prefix);

}  // namespace sarn
