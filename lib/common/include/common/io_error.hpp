#pragma once
// The I/O error shared by the camera and hardware libraries: either an operating-system
// error (code, kind, message) or a library-made one (kind and text, no code).

#include <optional>
#include <string>
#include <string_view>

namespace common {

enum class ErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    FilesystemQuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
    Uncategorized,
};

std::string_view kind_name(ErrorKind kind);
// The one table from errno to kind.
ErrorKind kind_from_errno(int code);
// Symbolic name of an errno value ("EINVAL"); "UnknownErrno" when it has none.
std::string errno_name(int code);

class IoError {
public:
    static IoError from_errno(int code);
    // From the current errno.
    static IoError last();
    static IoError custom(ErrorKind kind, std::string text);

    std::optional<int> raw_os_error() const { return code_; }
    ErrorKind kind() const { return kind_; }
    // strerror text, or the library's own text.
    std::string message() const;
    // "No such file or directory (os error 2)", or the library's own text.
    std::string display() const;
    // Os { code: 2, kind: NotFound, message: "No such file or directory" }
    // Custom { kind: Other, error: "text" }
    std::string debug() const;

    bool operator==(const IoError&) const = default;

private:
    IoError(std::optional<int> code, ErrorKind kind, std::string text)
        : code_(code), kind_(kind), text_(std::move(text)) {}
    std::optional<int> code_;
    ErrorKind kind_;
    std::string text_;
};

}  // namespace common
