/*
 * Checks both text forms of dornel::Error for each kind: debug() spells out the variant and its
 * fields, and display() gives the user-facing message, with errno errors adding "(os error N)". It
 * also checks that an errno error exposes its code through io_error() and a canceled one has none.
 */
#include "dornel/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using dornel::Error;

TEST(DornelError, DebugAndDisplayForms) {
    struct Case {
        Error error;
        std::string debug, display;
    } cases[] = {
        {Error::from_errno(EIO), "Io(Os { code: 5, kind: Uncategorized, message: \"Input/output error\" })",
         "Input/output error (os error 5)"},
        {Error::from_errno(ENOENT), "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })",
         "No such file or directory (os error 2)"},
        {Error::canceled(), "Canceled(Canceled)", "Canceled"},
        {Error::refused("Control \"x\" not found"), "Refused(\"Control \\\"x\\\" not found\")",
         "Control \"x\" not found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.display(), c.display);
    }
    EXPECT_EQ(Error::from_errno(EAGAIN).io_error()->raw_os_error(), EAGAIN);
    EXPECT_EQ(Error::canceled().io_error(), nullptr);
}
