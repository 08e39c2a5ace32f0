// The status block's controller section read over the real controller link, from a scripted
// controller behind a pseudo-terminal.
#include "app.hpp"
#include "ec_peer.hpp"
#include "sarn_platform.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

using test_support::BurnScript;
using test_support::CaptureFile;
using test_support::Machine;
using test_support::Pty;

TEST(Controller, ReadingsOfBothCommandsInNameOrder) {
    // TEMP_B appears in both answers. The block shows 45, the value from TEMP, which is read after
    // ISL.
    fixtures::EcPeer peer;
    peer.answer("ISL", {"VOLT_OUT (CPU) : 1203 mV\r\nTEMP_B: 1 DegC\r\n"});
    peer.answer("TEMP", {"TEMP_B: 45 DegC\r\nTEMP_A: 123456 DegC\r\n"});
    Machine machine;
    BurnScript script;
    Pty pty;
    CaptureFile err;
    auto platform =
        test_support::platform(machine, script, [&]() -> sarn::Result<std::unique_ptr<zelk_burn::Controller>> {
            auto ec = sarn::open_ec(peer.path());
            if (!ec) return sarn::fail(std::move(ec.error()));
            return zelk_burn::ec_controller(std::move(*ec));
        });
    zelk_burn::Args args;
    args.time = 2;
    args.embedded_controller = true;
    // A two-second run makes two passes, each sending ISL and then TEMP. Only the second pass
    // draws, so the six-line block comes once, followed by ESC [6A and ESC [6B.
    EXPECT_EQ(zelk_burn::run(args, platform, zelk_burn::Terminal(pty.slave()), err.fd()), 0);
    // Names are sorted and padded to 16 columns. Values are right-aligned in 6 columns, so 123456
    // fills its column exactly.
    const std::string block =
        "Time: 001 - CPU: 45.0 - GPU 52.5\nGPU times: []\nEmbedded Controller:\n"
        "\tTEMP_A          : 123456\n"
        "\tTEMP_B          :    45\n"
        "\tVOLT_OUT (CPU)  :  1203\n";
    EXPECT_EQ(pty.drain(), "\x1b[J" + block + "\x1b[6A\x1b[6B");
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"ISL", "TEMP", "ISL", "TEMP"}));
    EXPECT_EQ(err.text(), "");
}
