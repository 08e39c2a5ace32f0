/*
 * Checks the display and debug forms of IoError for an OS error and a custom error, and the tables
 * that map errno values to an ErrorKind and a name.
 */
#include "common/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using common::ErrorKind;
using common::IoError;

TEST(IoError, OsErrorForms) {
    const auto e = IoError::from_errno(ENOENT);
    EXPECT_EQ(e.raw_os_error(), ENOENT);
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    // The display is the system's message followed by the code; the 2 holds where ENOENT is 2.
    EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST(IoError, CustomErrorForms) {
    const auto e = IoError::custom(ErrorKind::Other, "Failed to parse \"temperature\"");
    EXPECT_FALSE(e.raw_os_error());
    EXPECT_EQ(e.display(), "Failed to parse \"temperature\"");
    // In the debug form, the message is quoted and its own quotes are escaped.
    EXPECT_EQ(e.debug(), "Custom { kind: Other, error: \"Failed to parse \\\"temperature\\\"\" }");
}

TEST(IoError, ErrnoKindTable) {
    struct Case {
        int code;
        ErrorKind kind;
        const char* name;
    } cases[] = {
        {ENOENT, ErrorKind::NotFound, "ENOENT"},
        {EACCES, ErrorKind::PermissionDenied, "EACCES"},
        {EPERM, ErrorKind::PermissionDenied, "EPERM"},
        {EAGAIN, ErrorKind::WouldBlock, "EAGAIN"},
        {EINTR, ErrorKind::Interrupted, "EINTR"},
        {EINVAL, ErrorKind::InvalidInput, "EINVAL"},
        {EBUSY, ErrorKind::ResourceBusy, "EBUSY"},
        {EPIPE, ErrorKind::BrokenPipe, "EPIPE"},
        {ETIMEDOUT, ErrorKind::TimedOut, "ETIMEDOUT"},
        {EEXIST, ErrorKind::AlreadyExists, "EEXIST"},
        {ECONNREFUSED, ErrorKind::ConnectionRefused, "ECONNREFUSED"},
        {EIO, ErrorKind::Uncategorized, "EIO"},
        {ENXIO, ErrorKind::Uncategorized, "ENXIO"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::kind_from_errno(c.code), c.kind) << c.name;
        EXPECT_EQ(common::errno_name(c.code), c.name);
    }
    // A number with no errno name gives this fixed text.
    EXPECT_EQ(common::errno_name(100000), "UnknownErrno");
    EXPECT_EQ(common::kind_name(ErrorKind::Uncategorized), "Uncategorized");
}
