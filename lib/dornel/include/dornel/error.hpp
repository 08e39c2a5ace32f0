#pragma once
// The camera library's error: an I/O failure, a cancelled frame wait, or a refused
// operation (a driver answer outside the V4L2 rules, a missing control, a value of the wrong kind).

#include "common/io_error.hpp"

#include <expected>
#include <string>

namespace dornel {

class Error {
public:
    enum class Kind { Io, Canceled, Refused };

    static Error io(common::IoError error) { return Error(Kind::Io, std::move(error), {}); }
    static Error from_errno(int code) { return io(common::IoError::from_errno(code)); }
    // From the current errno.
    static Error last_os() { return io(common::IoError::last()); }
    static Error canceled() { return Error(Kind::Canceled, std::nullopt, {}); }
    static Error refused(std::string text) { return Error(Kind::Refused, std::nullopt, std::move(text)); }

    Kind kind() const { return kind_; }
    // Set for Io only.
    const common::IoError* io_error() const { return io_ ? &*io_ : nullptr; }
    // The refusal's text; empty for the other kinds.
    const std::string& text() const { return text_; }

    // Io(Os { code: .. }), Canceled(Canceled), Refused("text")
    std::string debug() const;
    std::string display() const;

private:
    Error(Kind kind, std::optional<common::IoError> io, std::string text)
        : kind_(kind), io_(std::move(io)), text_(std::move(text)) {}
    Kind kind_;
    std::optional<common::IoError> io_;
    std::string text_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> refuse(std::string text) { return std::unexpected(Error::refused(std::move(text))); }
inline std::unexpected<Error> os_failure() { return std::unexpected(Error::last_os()); }

}  // namespace dornel
