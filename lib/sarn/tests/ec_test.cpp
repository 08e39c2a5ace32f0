/*
 * Tests the embedded-controller serial link against an EcPeer pseudo-terminal, which answers each
 * command with scripted replies and records what was sent. open_ec opens and configures the line.
 * query_ec sends one command and merges the parsed 'NAME: value unit' readings into an EcValues
 * map. read_ec_values runs ISL and then TEMP through query_ec. The tests cover the reply grammar,
 * the resend on 'Invalid Command', the 512-byte reply buffer, exclusive use of the line and how
 * failures map to Error kinds.
 */
#include "sarn/ec.hpp"

#include "common/log.hpp"
#include "ec_peer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

using common::log::Capture;
using common::log::Level;
using fixtures::EcPeer;
using sarn::EcValues;

namespace {

// Throws on failure, so each test can take the Ec directly.
sarn::Ec open_peer(const EcPeer& peer) {
    auto ec = sarn::open_ec(peer.path());
    if (!ec) throw std::runtime_error(ec.error().debug());
    return std::move(*ec);
}

// Asks the tty whether exclusive mode is on and returns 1 or 0, or -1 when the ioctl fails.
int exclusive(int fd) {
    int on = -1;
    if (::ioctl(fd, TIOCGEXCL, &on) != 0) return -1;
    return on;
}

}  // namespace

TEST(Ec, ReplyTable) {
    // The cases fix the reply grammar. A name may hold letters, spaces, parentheses, '-' and '_'
    // but no digits, and white space before its colon is dropped. The value must be a non-negative
    // u32 followed by white space, and the unit is optional. A repeated name keeps its last value.
    // Stray bytes before a name are skipped, and an overflowing line does not stop the lines after
    // it.
    struct Case {
        const char* reply;
        EcValues added;
    } cases[] = {
        {"VOLT_OUT (CPU) : 1203 mV\r\nTEMP_A: 45 DegC\r\n", {{"VOLT_OUT (CPU)", 1203}, {"TEMP_A", 45}}},
        {"T1: 45 DegC\r\n", {}},
        {"TEMP : -5 DegC\r\n", {}},
        {"TEMP : 45DegC\r\n", {}},
        {"TEMP : 45\r\n", {{"TEMP", 45}}},
        {"  TEMP : 7 mA\n", {{"TEMP", 7}}},
        {"A-B_(x): 1 V\nA-B_(x): 2 V\n", {{"A-B_(x)", 2}}},
        {"BIG: 4294967295 mA\r\nHUGE: 4294967296 mA\r\nNEXT: 3 mA\r\n", {{"BIG", 4294967295u}, {"NEXT", 3}}},
        {"no readings here\r\n", {}},
        {"\xFF\xFEJUNK: 9 V\r\n", {{"JUNK", 9}}},
    };
    EcPeer peer;
    auto ec = open_peer(peer);
    for (const auto& c : cases) {
        peer.answer("TEMP", {c.reply});
        // Seeded, so each case also shows that query_ec adds to the map without clearing it.
        EcValues values{{"KEPT", 1}};
        ASSERT_TRUE(sarn::query_ec(ec, "TEMP", values)) << c.reply;
        EcValues expected = c.added;
        expected.emplace("KEPT", 1);
        EXPECT_EQ(values, expected) << c.reply;
    }
    EXPECT_EQ(peer.commands(), std::vector<std::string>(std::size(cases), "TEMP")) << "each command sent once, with CR";
}

TEST(Ec, TempWinsTheMerge) {
    EcPeer peer;
    // Both replies name TEMP_A, and TEMP's 45 must overwrite ISL's 40 because TEMP is queried
    // second.
    peer.answer("ISL", {"VIN: 12000 mV\r\nTEMP_A: 40 DegC\r\n"});
    peer.answer("TEMP", {"TEMP_A: 45 DegC\r\nTEMP_B: 50 DegC\r\n"});
    auto ec = open_peer(peer);
    const auto start = std::chrono::steady_clock::now();
    auto values = sarn::read_ec_values(ec);
    ASSERT_TRUE(values) << values.error().debug();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << "each reply ends in silence";
    EXPECT_EQ(*values, (EcValues{{"VIN", 12000}, {"TEMP_A", 45}, {"TEMP_B", 50}}));
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"ISL", "TEMP"}));
}

TEST(Ec, InvalidCommandIsSentAgainTwiceThenParsed) {
    EcPeer peer;
    auto ec = open_peer(peer);
    {
        // An 'Invalid Command' reply triggers a resend, up to three sends in all. The third reply
        // is parsed as it stands. When that reply is also invalid a warning is logged, yet
        // query_ec still succeeds and adds nothing.
        peer.answer("ISL", {"Invalid Command\r\n"});
        Capture log;
        EcValues values;
        ASSERT_TRUE(sarn::query_ec(ec, "ISL", values));
        EXPECT_TRUE(values.empty());
        EXPECT_EQ(peer.commands().size(), 3u);
        // There is one warning after three invalid replies; the first two replies are logged at
        // Trace and the last one at Debug.
        EXPECT_EQ(log.messages(Level::Warn, "sarn::ec"), std::vector<std::string>{"Failed to query EC"});
        EXPECT_EQ(log.messages(Level::Debug, "sarn::ec"),
                  (std::vector<std::string>{"Got 'Invalid Command' response", "Got 'Invalid Command' response",
                                            "Response: Invalid Command\r\n"}));
        EXPECT_EQ(log.messages(Level::Trace, "sarn::ec"),
                  (std::vector<std::string>{"Response: Invalid Command\r\n", "Response: Invalid Command\r\n"}));
    }
    {
        // The third reply is parsed whatever else it says; a good second reply ends the retries.
        peer.answer("TEMP", {"Invalid Command\r\n", "Invalid Command\r\n", "Invalid Command\r\nT: 5 C\r\n"});
        EcValues values;
        ASSERT_TRUE(sarn::query_ec(ec, "TEMP", values));
        EXPECT_EQ(values, (EcValues{{"T", 5}}));
        // values still holds T = 5 here, and the good second reply replaces it with 6.
        peer.answer("TEMP", {"Invalid Command\r\n", "T: 6 C\r\n"});
        Capture log;
        ASSERT_TRUE(sarn::query_ec(ec, "TEMP", values));
        EXPECT_EQ(values, (EcValues{{"T", 6}}));
        EXPECT_TRUE(log.messages(Level::Warn, "sarn::ec").empty());
    }
    // Three sends for each all-invalid script, plus two for the script that a good second reply
    // ended.
    EXPECT_EQ(peer.commands().size(), 3u + 3u + 2u);
}

TEST(Ec, ReplyIsCutAt512Bytes) {
    EcPeer peer;
    // Filler, then a reading wholly inside the 512 bytes, one whose digits end the buffer (its
    // white space is byte 512), and one beyond it.
    std::string reply(494, '.');
    reply += "\nA: 12 ";      // bytes 494..500
    reply += "\nBB: 123456";  // bytes 501..511
    reply += " V\r\nC: 7 V\r\n";
    ASSERT_GT(reply.size(), 512u);
    peer.answer("ISL", {reply});
    auto ec = open_peer(peer);
    EcValues values;
    ASSERT_TRUE(sarn::query_ec(ec, "ISL", values));
    // BB is missing because its digits reach the end of the 512 bytes with no white space after
    // them inside the buffer.
    EXPECT_EQ(values, (EcValues{{"A", 12}}));

    // What did not fit stays unread in the port.
    char rest[64] = {};
    const ssize_t n = ::read(ec.fd(), rest, sizeof rest);
    EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), reply.substr(512));
}

TEST(Ec, ExclusiveUseEndsWithTheHandle) {
    EcPeer peer;
    EXPECT_EQ(exclusive(peer.slave_fd()), 0);
    {
        auto ec = open_peer(peer);
        // Opening puts the line in exclusive mode, checked here from the peer's side of the
        // pseudo-terminal.
        EXPECT_EQ(exclusive(peer.slave_fd()), 1);
        termios tio{};
        ASSERT_EQ(::tcgetattr(ec.fd(), &tio), 0);
        // The port runs at 115200 baud with 8 data bits, no parity, one stop bit and no hardware
        // flow control, and with echo and canonical mode off.
        EXPECT_EQ(cfgetospeed(&tio), B115200);
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_lflag & (ECHO | ICANON), 0u);
        auto moved = std::move(ec);
        EXPECT_EQ(exclusive(peer.slave_fd()), 1) << "a moved handle keeps the line";
    }
    // Destroying the handle ends exclusive mode; the move before it did not end it early.
    EXPECT_EQ(exclusive(peer.slave_fd()), 0);
}

TEST(Ec, OpenFailureNamesTheSerialError) {
    // The error text embeds the debug form of the underlying serial error.
    auto ec = sarn::open_ec("/dev/zelk-no-such-tty");
    ASSERT_FALSE(ec);
    EXPECT_EQ(ec.error().debug(),
              "Other(\"Failed to open EC TTY: Error { kind: Io(NotFound), description: \\\"No such file or "
              "directory\\\" }\")");
    auto not_a_tty = sarn::open_ec("/dev/null");
    ASSERT_FALSE(not_a_tty);
    // Only the prefix is checked for /dev/null, which is not a tty.
    EXPECT_EQ(not_a_tty.error().display().rfind("Other unknown error: Failed to open EC TTY: Error { kind: ", 0), 0u)
        << not_a_tty.error().display();
}

TEST(Ec, AFailedIslQuerySendsNoTemp) {
    EcPeer peer;
    auto ec = open_peer(peer);
    // A descriptor that no longer writes: the first send fails.
    const int saved = ::dup(ec.fd());
    ASSERT_GE(saved, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    // Puts a read-only /dev/null on the Ec's descriptor number, so writing ISL fails with EBADF.
    ASSERT_EQ(::dup2(null, ec.fd()), ec.fd());
    ::close(null);
    auto values = sarn::read_ec_values(ec);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().kind(), sarn::Error::Kind::Io);
    EXPECT_EQ(values.error().io_error()->raw_os_error(), EBADF);
    // read_ec_values stops at the failed ISL query, and no command reaches the peer.
    EXPECT_TRUE(peer.commands().empty());
    ::dup2(saved, ec.fd());
    ::close(saved);
}
