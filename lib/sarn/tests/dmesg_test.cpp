/*
 * Tests the kernel log reader against a FakeKernel, which serves loaded records, appends or
 * forgets records through update, fails chosen calls through inject and logs each call for ops and
 * calls to inspect. Dmesg::parse splits one /dev/kmsg record into priority, sequence, time and
 * message. open_dmesg and open_dmesg_at_end open the device, read_dmesg drains what is new, and
 * check_new_dmesg uses is_unexpected_dmesg to decide which records may pass. Parse failures come
 * back as Other errors, and some of them are also logged under sarn::dmesg.
 */
#include "sarn/dmesg.hpp"

#include "common/log.hpp"
#include "fake_kernel.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

using common::log::Capture;
using common::log::Level;
using fake_kernel::FakeKernel;
using nlohmann::json;
using sarn::Dmesg;

namespace {

const std::string kKmsg = "/dev/kmsg";
// Parse failure texts put this two-byte sequence between the colon and the offending field, so the
// expected strings are built with it.
const std::string kNbsp = "\xC2\xA0";
const std::string kBurnK7 = "process '/usr/bin/burnK7' started with executable stack";

// Builds a well-formed record with priority 6, time sequence*1000 and one continuation line;
// record(2, "second") gives "6,2,2000,-;second\n SUBSYSTEM=test\n", which is why the read test
// expects time 2000.
std::string record(uint64_t sequence, const std::string& message) {
    return "6," + std::to_string(sequence) + "," + std::to_string(sequence * 1000) + ",-;" + message +
           "\n SUBSYSTEM=test\n";
}

// Installs a kmsg device at kKmsg that holds the given raw records in order.
void load_kmsg(FakeKernel& fk, const std::vector<std::string>& records) {
    fk.load({{"kind", "kmsg"}, {"path", kKmsg}, {"records", records}});
}

std::vector<std::string> messages(const std::vector<Dmesg>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
}

}  // namespace

TEST(Dmesg, ParseTable) {
    // The table fixes the header rules. Fields before the first ';' are split on ','. The first
    // three are priority (u32), sequence and time (u64), and later fields such as '-' or
    // 'caller=T1' are ignored. The message runs to the first line feed and keeps any further ';'.
    // A leading '+' parses, while a minus sign, a leading space, an empty field or an overflow
    // fails with the field named. A record with no ';' fails without any log.
    struct Case {
        std::string text;
        std::optional<Dmesg> parsed;
        std::string failure;  // the Other text
        // Counts the Error entries under sarn::dmesg; only the too-few-fields cases log, and they
        // log the same text as the error.
        size_t error_logs;
    } cases[] = {
        {"6,81,512,-;hello\n SUBSYSTEM=usb\n DEVICE=c189:1\n", Dmesg{6, 81, 512, "hello"}, "", 0},
        {"6,81,512,-,caller=T1;x\n", Dmesg{6, 81, 512, "x"}, "", 0},
        {"6,1,2,-;a;b\n", Dmesg{6, 1, 2, "a;b"}, "", 0},
        {"6,1,2,-;no line feed", Dmesg{6, 1, 2, "no line feed"}, "", 0},
        {"6,1,2;\n", Dmesg{6, 1, 2, ""}, "", 0},
        {"+30,+1,+2;m\n", Dmesg{30, 1, 2, "m"}, "", 0},
        {"4294967295,18446744073709551615,18446744073709551615;m", Dmesg{4294967295u, UINT64_MAX, UINT64_MAX, "m"}, "",
         0},
        {"6,81,512,-", std::nullopt, "Log entry not as expected", 0},
        {"6,81;x\n", std::nullopt, "Log entry not as expected: [\"6\", \"81\"]", 1},
        {";x\n", std::nullopt, "Log entry not as expected: [\"\"]", 1},
        {"-1,81,5;x", std::nullopt, "Failed to parse priority:" + kNbsp + "-1", 0},
        {"4294967296,81,5;x", std::nullopt, "Failed to parse priority:" + kNbsp + "4294967296", 0},
        {",81,5;x", std::nullopt, "Failed to parse priority:" + kNbsp, 0},
        {" 6,81,5;x", std::nullopt, "Failed to parse priority:" + kNbsp + " 6", 0},
        {"6,18446744073709551616,5;x", std::nullopt, "Failed to parse sequence:" + kNbsp + "18446744073709551616", 0},
        {"6,81,x;y", std::nullopt, "Failed to time sequence:" + kNbsp + "x", 0},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the log count checked below belongs to this text
        // alone.
        Capture log;
        auto parsed = Dmesg::parse(c.text);
        if (c.parsed) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().debug();
            EXPECT_EQ(parsed->prioity, c.parsed->prioity) << c.text;
            EXPECT_EQ(parsed->sequence, c.parsed->sequence) << c.text;
            EXPECT_EQ(parsed->time, c.parsed->time) << c.text;
            EXPECT_EQ(parsed->message, c.parsed->message) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().kind(), sarn::Error::Kind::Other) << c.text;
            EXPECT_EQ(parsed.error().text(), c.failure) << c.text;
        }
        // Checked in both branches, so a successful parse must also leave no Error entry.
        const auto errors = log.messages(Level::Error, "sarn::dmesg");
        EXPECT_EQ(errors.size(), c.error_logs) << c.text;
        if (c.error_logs) {
            EXPECT_EQ(errors.front(), c.failure);
        }
    }
}

TEST(Dmesg, DebugText) {
    // The debug form escapes the quotes, the tab and the backslash in the message.
    const Dmesg d{6, 81, 512, "said \"hi\"\tto \\ you"};
    EXPECT_EQ(d.debug(), "Dmesg { prioity: 6, sequence: 81, time: 512, message: \"said \\\"hi\\\"\\tto \\\\ you\" }");
}

TEST(Dmesg, ExpectedAndUnexpectedMessages) {
    struct Case {
        std::string message;
        // A record passes only when its message equals kBurnK7 exactly or contains
        // 'systemd-journald' with that exact case. An empty message, a changed burn line and the
        // shorter 'systemd-journal' are all unexpected.
        bool unexpected;
    } cases[] = {
        {kBurnK7, false},
        {kBurnK7 + ".", true},
        {" " + kBurnK7, true},
        {kBurnK7.substr(0, kBurnK7.size() - 1), true},
        {kBurnK7 + " systemd-journald", false},
        {"systemd-journald[312]: Received SIGTERM", false},
        {"audit: systemd-journald started", false},
        {"ends with systemd-journald", false},
        {"carriage\rsystemd-journald\r", false},
        {"systemd-journal", true},
        {"SYSTEMD-JOURNALD", true},
        {"usb 1-1: new high-speed USB device", true},
        {"", true},
    };
    // Pins the constant at 55 bytes, so the truncated case is exactly 54.
    ASSERT_EQ(kBurnK7.size(), 55u);
    for (const auto& c : cases)
        EXPECT_EQ(sarn::is_unexpected_dmesg(Dmesg{6, 1, 1, c.message}), c.unexpected) << c.message;
}

TEST(Dmesg, OpenAtStartReadsEveryRecordHeldAndAtEndOnlyNewOnes) {
    FakeKernel fk;
    load_kmsg(fk, {record(1, "first"), record(2, "second")});
    // Both handles open the same device; the at-end handle adds an lseek to SEEK_END, so it starts
    // after records 1 and 2.
    auto from_start = sarn::open_dmesg();
    auto at_end = sarn::open_dmesg_at_end();
    ASSERT_TRUE(from_start && at_end);
    const auto opens = fk.calls(kKmsg);
    ASSERT_EQ(opens[0]["op"], "open");
    // The device is opened non-blocking, so a read with nothing new returns EAGAIN instead of
    // waiting.
    EXPECT_EQ(opens[0]["flags"], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(fk.ops(kKmsg), (std::vector<std::string>{"open", "open", "lseek"}));
    EXPECT_EQ(fk.calls(kKmsg)[2]["whence"], SEEK_END);

    // Record 3 arrives after both opens, so each handle must see it.
    fk.update(kKmsg, {{"append", {record(3, "third")}}});
    auto all = sarn::read_dmesg(from_start->get());
    ASSERT_TRUE(all) << all.error().debug();
    EXPECT_EQ(messages(*all), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ((*all)[1].sequence, 2u);
    EXPECT_EQ((*all)[1].time, 2000u);
    auto later = sarn::read_dmesg(at_end->get());
    ASSERT_TRUE(later);
    EXPECT_EQ(messages(*later), std::vector<std::string>{"third"});
    EXPECT_TRUE(sarn::read_dmesg(at_end->get())->empty()) << "the file keeps its position";
}

TEST(Dmesg, OpenFailures) {
    FakeKernel fk;
    load_kmsg(fk, {});
    // The first open fails with EACCES, and that errno reaches the caller through io_error.
    fk.inject(kKmsg, "open", 1, EACCES);
    auto denied = sarn::open_dmesg();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().io_error()->raw_os_error(), EACCES);

    // Clears the call log, so the ops list below holds only this second open.
    fk.clear_log();
    fk.inject(kKmsg, "lseek", 1, EINVAL);
    auto unseekable = sarn::open_dmesg_at_end();
    ASSERT_FALSE(unseekable);
    EXPECT_EQ(unseekable.error().io_error()->raw_os_error(), EINVAL);
    EXPECT_EQ(fk.ops(kKmsg), (std::vector<std::string>{"open", "lseek", "close"})) << "the descriptor is closed";
}

TEST(Dmesg, ReadFailuresOtherThanWouldBlockAreIo) {
    // Even EPIPE is a plain Io failure when a later read hits it, and the record read before it is
    // not returned. Both records are kBurnK7, so whatever the next check reads passes.
    for (int err : {EPIPE, EINVAL, EIO}) {
        FakeKernel fk;
        load_kmsg(fk, {record(1, kBurnK7), record(2, kBurnK7)});
        auto fd = sarn::open_dmesg();
        ASSERT_TRUE(fd);
        fk.inject(kKmsg, "read", 2, err);
        auto read = sarn::read_dmesg(fd->get());
        ASSERT_FALSE(read) << err;
        EXPECT_EQ(read.error().kind(), sarn::Error::Kind::Io);
        EXPECT_EQ(read.error().io_error()->raw_os_error(), err);
        auto checked = sarn::check_new_dmesg(fd->get());
        EXPECT_TRUE(checked) << "the rest is read by the next call";
    }
}

TEST(Dmesg, OverwrittenRecordsAreReportedOnceThenReadingGoesOn) {
    FakeKernel fk;
    load_kmsg(fk, {record(1, "a"), record(2, "b"), record(3, "c")});
    auto fd = sarn::open_dmesg();
    ASSERT_TRUE(fd);
    // Forgetting the two oldest records leaves the reader behind the buffer, and the next read
    // reports this as EPIPE.
    fk.update(kKmsg, {{"forget", 2}});
    auto lost = sarn::read_dmesg(fd->get());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().io_error()->raw_os_error(), EPIPE);
    // The loss is reported once; the following read resumes at the oldest record still held.
    auto rest = sarn::read_dmesg(fd->get());
    ASSERT_TRUE(rest);
    EXPECT_EQ(messages(*rest), std::vector<std::string>{"c"});
}

TEST(Dmesg, RecordsUpToTheKernelsLargestAreRead) {
    FakeKernel fk;
    const std::string prefix = "6,1,1,-;";
    // 8 header bytes, 8183 'x' and a line feed make 8192: a record with no continuation line that
    // fills a whole read.
    const std::string longest = prefix + std::string(8192 - prefix.size() - 1, 'x') + "\n";
    ASSERT_EQ(longest.size(), 8192u);
    load_kmsg(fk, {record(1, "short"), longest, record(3, "after")});
    auto fd = sarn::open_dmesg();
    ASSERT_TRUE(fd);
    fk.clear_log();
    auto all = sarn::read_dmesg(fd->get());
    ASSERT_TRUE(all) << all.error().debug();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[1].message.size(), 8192 - prefix.size() - 1);
    // Every read asks for 8192 bytes, so even the largest record fits in one call.
    for (const auto& call : fk.calls(kKmsg)) EXPECT_EQ(call["count"], 8192);
}

TEST(Dmesg, InvalidUtf8ArrivesAsReplacementCharacters) {
    FakeKernel fk;
    // The hex record holds bytes that are not valid UTF-8. read_dmesg does not fail on them and
    // hands back replacement characters in their place.
    fk.load({{"kind", "kmsg"}, {"path", kKmsg}, {"records", {{{"hex", "362c312c322c2d3b61ff62c30a"}}}}});
    auto fd = sarn::open_dmesg();
    auto all = sarn::read_dmesg(fd->get());
    ASSERT_TRUE(all) << all.error().debug();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].message,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

// check_new_dmesg reads everything new and drops the records is_unexpected_dmesg accepts. It fails
// with an Other error that carries the debug form of the first rejected record.
TEST(Dmesg, WatchDropsExpectedRecordsAndStopsAtTheFirstUnexpectedOne) {
    FakeKernel fk;
    load_kmsg(fk, {record(1, "before the burn")});
    auto fd = sarn::open_dmesg_at_end();
    ASSERT_TRUE(fd);
    fk.clear_log();
    // With nothing new, the single read answers EAGAIN, which counts as success and not as an
    // error.
    EXPECT_TRUE(sarn::check_new_dmesg(fd->get())) << "nothing new";
    EXPECT_EQ(fk.ops(kKmsg), std::vector<std::string>{"read"}) << "one read, answered EAGAIN";

    fk.update(kKmsg, {{"append",
                       {record(2, kBurnK7), record(3, "systemd-journald[1]: rotated"), record(4, "EXT4-fs error"),
                        record(5, "after it")}}});
    // kBurnK7 and the journald line pass, record 4 stops the check, and record 5 is left
    // unconsumed.
    auto checked = sarn::check_new_dmesg(fd->get());
    ASSERT_FALSE(checked);
    EXPECT_EQ(
        checked.error().debug(),
        "Other(\"Unknown message: Dmesg { prioity: 6, sequence: 4, time: 4000, message: \\\"EXT4-fs error\\\" }\")");
    auto rest = sarn::read_dmesg(fd->get());
    ASSERT_TRUE(rest);
    EXPECT_EQ(messages(*rest), std::vector<std::string>{"after it"}) << "left for the next call";

    // A header parse failure surfaces from check_new_dmesg with the same text Dmesg::parse gives.
    fk.update(kKmsg, {{"append", {"6,81;bad header\n"}}});
    auto bad = sarn::check_new_dmesg(fd->get());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Log entry not as expected: [\"6\", \"81\"]");
}
