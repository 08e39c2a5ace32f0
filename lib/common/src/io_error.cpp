/*
 * Turns errno values and custom texts into IoError values and renders them in three forms:
 * message() gives the bare text, display() adds the code, and debug() gives a structured form with
 * the kind name. kind_from_errno maps a code through a fixed table and kind_name looks names up by
 * enum index, so both tables below must follow ErrorKind.
 */
#include "common/io_error.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace common {

namespace {
// Indexed by the ErrorKind value itself, so the names must appear in the enum's order; the size
// assumes Uncategorized is the last enumerator.
constexpr std::array<std::string_view, static_cast<size_t>(ErrorKind::Uncategorized) + 1> kKindNames = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "FilesystemQuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "Other",
    "Uncategorized",
};

// Searched linearly and the first match wins; EACCES and EPERM both map to PermissionDenied, and
// EAGAIN also covers EWOULDBLOCK where the two share a value, as on Linux.
constexpr std::pair<int, ErrorKind> kErrnoKinds[] = {
    {E2BIG, ErrorKind::ArgumentListTooLong},
    {EADDRINUSE, ErrorKind::AddrInUse},
    {EADDRNOTAVAIL, ErrorKind::AddrNotAvailable},
    {EBUSY, ErrorKind::ResourceBusy},
    {ECONNABORTED, ErrorKind::ConnectionAborted},
    {ECONNREFUSED, ErrorKind::ConnectionRefused},
    {ECONNRESET, ErrorKind::ConnectionReset},
    {EDEADLK, ErrorKind::Deadlock},
    {EDQUOT, ErrorKind::FilesystemQuotaExceeded},
    {EEXIST, ErrorKind::AlreadyExists},
    {EFBIG, ErrorKind::FileTooLarge},
    {EHOSTUNREACH, ErrorKind::HostUnreachable},
    {EINTR, ErrorKind::Interrupted},
    {EINVAL, ErrorKind::InvalidInput},
    {EISDIR, ErrorKind::IsADirectory},
    {ELOOP, ErrorKind::FilesystemLoop},
    {ENOENT, ErrorKind::NotFound},
    {ENOMEM, ErrorKind::OutOfMemory},
    {ENOSPC, ErrorKind::StorageFull},
    {ENOSYS, ErrorKind::Unsupported},
    {EMLINK, ErrorKind::TooManyLinks},
    {ENAMETOOLONG, ErrorKind::InvalidFilename},
    {ENETDOWN, ErrorKind::NetworkDown},
    {ENETUNREACH, ErrorKind::NetworkUnreachable},
    {ENOTCONN, ErrorKind::NotConnected},
    {ENOTDIR, ErrorKind::NotADirectory},
    {ENOTEMPTY, ErrorKind::DirectoryNotEmpty},
    {EPIPE, ErrorKind::BrokenPipe},
    {EROFS, ErrorKind::ReadOnlyFilesystem},
    {ESPIPE, ErrorKind::NotSeekable},
    {ESTALE, ErrorKind::StaleNetworkFileHandle},
    {ETIMEDOUT, ErrorKind::TimedOut},
    {ETXTBSY, ErrorKind::ExecutableFileBusy},
    {EXDEV, ErrorKind::CrossesDevices},
    {EACCES, ErrorKind::PermissionDenied},
    {EPERM, ErrorKind::PermissionDenied},
    {EAGAIN, ErrorKind::WouldBlock},
};
}  // namespace

std::string_view kind_name(ErrorKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

ErrorKind kind_from_errno(int code) {
    for (auto [value, kind] : kErrnoKinds)
        if (value == code) return kind;
    // Any code not in the table, zero and negative values included, becomes Uncategorized rather
    // than an error.
    return ErrorKind::Uncategorized;
}

std::string errno_name(int code) {
    // strerrorname_np, a glibc extension, gives the symbolic name such as "ENOENT" and null for a
    // code it does not know, hence the fallback.
    const char* name = strerrorname_np(code);
    return name ? name : "UnknownErrno";
}

IoError IoError::from_errno(int code) { return IoError(code, kind_from_errno(code), {}); }
IoError IoError::last() { return from_errno(errno); }
IoError IoError::custom(ErrorKind kind, std::string text) { return IoError(std::nullopt, kind, std::move(text)); }

std::string IoError::message() const {
    // Custom errors carry no code; their text is the whole message.
    if (!code_) return text_;
    char buffer[256];
    // The GNU strerror_r returns a pointer that may point into buffer or at a static string; it is
    // copied into the returned string before buffer goes out of scope.
    return strerror_r(*code_, buffer, sizeof buffer);
}

std::string IoError::display() const {
    if (!code_) return text_;
    // For ENOENT this gives "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", message(), *code_);
}

std::string IoError::debug() const {
    // Doubled braces are fmt's escape for literal braces; for ENOENT the result is Os { code: 2,
    // kind: NotFound, message: "No such file or directory" }.
    if (code_)
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, kind_name(kind_),
                           debug_quote(message()));
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind_), debug_quote(text_));
}

}  // namespace common
