// The router and routes in-process, over fixture trees and the fake kernel.

#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "ec_peer.hpp"
#include "eeprom_image.hpp"
#include "hailo_runtime.hpp"
#include "fake_kernel.hpp"
#include "service.hpp"
#include "testing/poll.hpp"
#include "sysfs_fixture.hpp"
#include "testing/camera_node.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

using common::UniqueFd;
using common::log::Capture;
using common::log::Level;
using fake_kernel::FakeKernel;
using fixtures::SysfsTree;
using nlohmann::json;
using test_helpers::poll_until;
using vorn::Reply;
namespace fs = std::filesystem;

namespace {

// A directory first on PATH holding a stand-in boards check: a shell script body.
struct InitCheck {
    // A fresh directory from mkdtemp, deleted with its contents when the object is destroyed.
    fs::path dir;
    // PATH is captured before the constructor body prepends dir, so the destructor can put back
    // exactly this value. An unset PATH is recorded as empty.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Builds a script that only exits, e.g. InitCheck(0) writes "exit 0" and the check passes,
    // while InitCheck(1) makes every run fail.
    explicit InitCheck(int status) : InitCheck("exit " + std::to_string(status)) {}
    explicit InitCheck(const std::string& body) {
        // mkdtemp rewrites the XXXXXX in place, so it needs a mutable buffer rather than a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "standins-XXXXXX").native();
        dir = mkdtemp(pattern.data());
        // The shebang line lets the script run directly once a PATH lookup finds it under this
        // name.
        std::ofstream(dir / "zelk-production-init-afe") << "#!/bin/sh\n" << body << "\n";
        // owner_all includes the execute bit, without which the PATH lookup could find the file
        // but not run it.
        fs::permissions(dir / "zelk-production-init-afe", fs::perms::owner_all);
        // Prepending keeps the rest of PATH, so scripts can still call sh utilities such as wc.
        // This setting affects the whole process until the destructor runs.
        setenv("PATH", (dir.native() + ":" + old_path).c_str(), 1);
    }
    // PATH is restored before the directory goes. Nested InitCheck objects must be destroyed in
    // reverse order for the outermost PATH to come back.
    ~InitCheck() {
        setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
};

// The same image serves chip 0x51 on both I2C buses. /camera_info is expected to report sensor
// vars BAYER 1 and N_CCD 3 from it.
std::string eeprom_hex() { return fixtures::to_hex(fixtures::eeprom_image(1, "SBCCDR1", {3, 1})); }

// A camera entry with no formats. Its sensor string is what /camera_info returns as sensor_name.
json camera_node(const std::string& path, const std::string& sensor) {
    return test_helpers::CameraNode(path).formats(json::array()).sensor_type(sensor);
}

// Two boards on buses 1 and 2 with every sub-device, their cameras and EEPROMs.
struct Machine {
    // The Service gets tree.root() as its root, so every sysfs path and the log it reads resolve
    // inside this tree.
    SysfsTree tree;
    FakeKernel fk;
    fs::path log = tree.root() / "vorn-server.log";
    // Stays null until with_controller().
    std::unique_ptr<fixtures::EcPeer> ec;
    // The controller path "no-tty" is never created in the tree, so initialisation logs "Failed to
    // open Embedded Controller" unless with_controller() replaces the Service.
    std::unique_ptr<vorn::Service> owned = std::make_unique<vorn::Service>(
        vorn::Environment{tree.root(), log.native(), (tree.root() / "no-tty").native()});
    vorn::Service* service_ptr() { return owned.get(); }

    // The log file starts empty so /get_logs can open it. The single kmsg record is the one dmesg
    // entry every successful /get_logs reply contains.
    Machine() {
        tree.add_cpu_and_gpu();
        tree.write(tree.root() / "sys/class/net/eth0/address", "00:11:22:33:44:55\n");
        tree.write(log, "");
        // The two boards differ in device id and link width. PciLinkTable shows width 4 is wrong
        // for the 0x7310 board, so the expected width depends on the id.
        add_board("0000:01:00.0", "0x7311", "i2c-3", "video0", "4\n");
        add_board("0000:02:00.0", "0x7310", "i2c-4", "video1", "2\n");
        fk.load({{"devices",
                  {camera_node("/dev/video0", "IMX420 Bayer"),
                   camera_node("/dev/video1", "IMX421 Bayer"),
                   {{"kind", "i2c"}, {"path", "/dev/i2c-3"}, {"chips", {{"0x51", {{"image_hex", eeprom_hex()}}}}}},
                   {{"kind", "i2c"}, {"path", "/dev/i2c-4"}, {"chips", {{"0x51", {{"image_hex", eeprom_hex()}}}}}},
                   {{"kind", "kmsg"}, {"path", "/dev/kmsg"}, {"records", {"6,7,2500000,-;eth0: link up\n"}}}}}});
    }
    fs::path add_board(const std::string& name, const std::string& id, const std::string& bus, const std::string& video,
                       const std::string& width) {
        // Vendor 0x1e7c, then the id, the link width and 5.0 GT/s as the link speed. PciLinkTable
        // shows 2.5 GT/s is refused.
        const auto board = tree.add_pci_function(name, {"0x1e7c", id, width, "5.0 GT/s PCIe\n"});
        tree.add_xadc(board, "xadc", "0", "40000", "1");
        tree.add_iic(board, "iic", bus, "41000");
        tree.add_packer(board, "packer", {video, "v4l-subdev0"});
        return board;
    }
    // A controller behind a pseudo-terminal where the service looks for it.
    void with_controller() {
        // The controller exists before the Service is rebuilt because the Service takes its path
        // only at construction. Call this before init(), or the earlier Service's devices are
        // lost.
        ec = std::make_unique<fixtures::EcPeer>();
        // Each request's reply lines become burn values keyed by the text before the colon, e.g.
        // "CPU: 99 DegC" gives CPU 99.0.
        ec->answer("ISL", {"VOLT_OUT (CPU) : 1203 mV\r\nCPU: 99 DegC\r\n"});
        ec->answer("TEMP", {"TEMP_A: 45 DegC\r\n"});
        owned = std::make_unique<vorn::Service>(vorn::Environment{tree.root(), log.native(), ec->path()});
    }
    Reply get(const std::string& target) { return owned->handle_request({target, "127.0.0.1:50000"}); }
    // Status and content type are soft checks, so json::parse still runs and throws if the body is
    // not JSON.
    json get_json(const std::string& target) {
        const auto reply = get(target);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
        return json::parse(reply.body);
    }
    void init() {
        // The passing check sits on PATH only for the duration of init_devices(), and the
        // destructor removes it again.
        InitCheck check(0);
        owned->init_devices();
    }
};

}  // namespace

// Before initialisation, /info and /ready answer. Paths match only after decoding and exactly, so
// a trailing slash or other case gives 404 with an empty body and type. Device routes report not
// ready, and /start_stream still succeeds.
TEST(Service, InfoAndRoutingWhileWaiting) {
    Machine m;
    Capture log;
    auto info = m.get("/info");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body, R"({"data":{"mac":"00:11:22:33:44:55","vorn_version":"0.1.0"},"status":"success"})");
    EXPECT_EQ(m.get("/ready?x=1").body, R"({"data":false,"status":"success"})");
    EXPECT_EQ(m.get("/re%61dy").body, R"({"data":false,"status":"success"})");
    for (const char* path : {"/ready/", "/READY", "/nope"}) {
        auto r = m.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.content_type, "");
    }
    for (const char* path : {"/get_burn_values", "/check_pci_links"})
        EXPECT_EQ(m.get(path).body, R"({"data":"Camera is not ready","status":"error"})");
    EXPECT_EQ(m.get("/camera_info").body, R"({"data":"Camera not ready","status":"error"})");
    EXPECT_EQ(m.get("/start_stream").body, R"({"data":null,"status":"success"})");
    EXPECT_EQ(log.messages(Level::Debug, "vorn_dut").front(), "Got request for /info from 127.0.0.1:50000");
    EXPECT_EQ(log.messages(Level::Warn, "vorn_dut"),
              (std::vector<std::string>{"Unknown URL /ready/", "Unknown URL /READY", "Unknown URL /nope"}));

    // Without the net class directory the MAC cannot be read, and /info answers 500 in plain text
    // rather than JSON.
    m.tree.remove(m.tree.root() / "sys/class/net");
    auto no_mac = m.get("/info");
    EXPECT_EQ(no_mac.status, 500);
    EXPECT_EQ(no_mac.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(no_mac.body, "Failed to read device MAC");
}

// The logged text is the decoded path with the query dropped, cut by log_excerpt. For example, "/"
// plus 20000 "%01" escapes decodes to 20001 bytes, and exactly 1024 bytes is logged whole.
TEST(Service, AClientsPathIsLoggedUpTo1024BytesWithItsLength) {
    Machine m;
    Capture log;
    const struct {
        std::string target, logged;
    } cases[] = {
        {"/" + std::string(2000, 'a') + "?q=" + std::string(5000, 'b'),
         "/" + std::string(1023, 'a') + "... (2001 bytes)"},
        {"/" +
             [] {
                 std::string escapes;
                 for (int i = 0; i < 20000; ++i) escapes += "%01";
                 return escapes;
             }(),
         "/" + std::string(1023, '\x01') + "... (20001 bytes)"},
        {"/" + std::string(1023, 'c'), "/" + std::string(1023, 'c')},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(m.get(c.target).status, 404);
        EXPECT_EQ(log.messages(Level::Debug, "vorn_dut"),
                  std::vector<std::string>{"Got request for " + c.logged + " from 127.0.0.1:50000"});
        EXPECT_EQ(log.messages(Level::Warn, "vorn_dut"), std::vector<std::string>{"Unknown URL " + c.logged});
    }
}

// Each refused request logs exactly one error. 9223372036854775807 parses as an integer but fails
// when added to the current instant.
TEST(Service, StartBurnRefusesBadTimesWithoutChangingState) {
    Machine m;
    struct Case {
        const char* target;
        const char* reply;
        const char* event;
    } cases[] = {
        {"/start_burn", "Got no time parameter", "Got no time parameter for burn"},
        {"/start_burn?x=1", "Got no time parameter", "Got no time parameter for burn"},
        {"/start_burn?time=", "Failed to parse time parameter",
         "Failed to parse time: cannot parse integer from empty string"},
        {"/start_burn?time=abc", "Failed to parse time parameter",
         "Failed to parse time: invalid digit found in string"},
        {"/start_burn?time=18446744073709551616", "Failed to parse time parameter",
         "Failed to parse time: number too large to fit in target type"},
        {"/start_burn?time=9223372036854775807", "Failed to parse time parameter",
         "Failed to parse time: overflow when adding duration to instant"},
        {"/start_burn?time=5?x", "Failed to parse time parameter",
         "Failed to parse time: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        Capture log;
        EXPECT_EQ(m.get(c.target).body, fmt::format(R"({{"data":"{}","status":"error"}})", c.reply)) << c.target;
        EXPECT_EQ(log.messages(Level::Error, "vorn_dut"), std::vector<std::string>{c.event}) << c.target;
    }
    Capture log;
    // /get_burn_values still answers afterwards and logs at debug level.
    m.get("/get_burn_values");
    EXPECT_TRUE(log.messages(Level::Debug, "vorn_dut").size() >= 1);
}

TEST(Service, ReadyAfterInitialisation) {
    Machine m;
    Capture log;
    m.init();
    EXPECT_EQ(m.get("/ready").body, R"({"data":true,"status":"success"})");
    EXPECT_EQ(log.messages(Level::Error, "vorn_dut"), std::vector<std::string>{"Failed to open Embedded Controller"});
    EXPECT_EQ(log.messages(Level::Debug, "vorn_dut").front(), "AFE devices should be ready");

    const auto info = m.get_json("/camera_info");
    EXPECT_EQ(info["status"], "success");
    EXPECT_EQ(info["data"]["hailo"], false);
    EXPECT_EQ(info["data"]["afe_hardware"], json::array());
    ASSERT_EQ(info["data"]["afe_info"].size(), 2u);
    // The reported address has a two-digit function, "00", unlike the one-digit sysfs directory
    // name "0000:02:00.0".
    EXPECT_EQ(info["data"]["afe_info"][0]["pci_bdf"], "0000:02:00.00") << "VX7310 boards come first";
    EXPECT_EQ(info["data"]["afe_info"][0]["version"], "VX7310");
    EXPECT_EQ(info["data"]["afe_info"][0]["sensor_name"], "IMX421 Bayer");
    EXPECT_EQ(info["data"]["afe_info"][1]["sensor_info"]["vars"], json({{"BAYER", 1}, {"N_CCD", 3}}));

    EXPECT_EQ(m.get("/check_pci_links").body, R"({"data":null,"status":"success"})");
    EXPECT_EQ(m.get("/start_stream").body, R"({"data":null,"status":"success"})");
    EXPECT_EQ(m.get("/stop_stream").body, R"({"data":null,"status":"success"})");
}

TEST(Service, BurnValuesWithoutBurn) {
    Machine m;
    m.init();
    // Removing the 4-0049 node on bus 4 leaves LM731 as the only LM key, whereas
    // ControllerAndHailoReadingsJoinTheBurnValues shows both LM731 and LM732.
    m.tree.remove(m.tree.root() / "sys/bus/pci/devices/0000:02:00.0/iic/i2c-4/4-0049");
    const auto reply = m.get("/get_burn_values");
    EXPECT_EQ(
        reply.body,
        R"({"data":{"error":null,"gpu_times":[],"running":false,"values":{"CPU":45.0,"GPU":52.5,"LM731":41.0,"XADC1":40.0,"XADC2":40.0}},"status":"success"})");
}

TEST(Service, RequiredTemperatureFailureThrowsAndLeavesTheStateUsable) {
    Machine m;
    m.init();
    m.tree.write(m.tree.root() / "sys/bus/pci/devices/0000:00:18.3/hwmon/hwmon1/temp1_input", "hot\n");
    // The unreadable CPU temperature escapes handle_request as an exception, not an error reply.
    // The /ready that follows shows the service still answers after the throw.
    EXPECT_THROW(m.get("/get_burn_values"), std::runtime_error);
    EXPECT_EQ(m.get("/ready").body, R"({"data":true,"status":"success"})");
}

TEST(Service, PciLinkTable) {
    struct Case {
        const char* file;
        const char* text;
        std::string reply;
    } cases[] = {
        {"0000:02:00.0/current_link_width", "4\n", "Wrong PCI link width (4) for 0000:02:00.00"},
        {"0000:01:00.0/current_link_width", "x4\n", "Failed to read PCI link width for 0000:01:00.00"},
        {"0000:01:00.0/current_link_speed", "2.5 GT/s PCIe\n",
         "Wrong PCI link speed (2.5 GT/s PCIe) for 0000:01:00.00"},
    };
    // A fresh Machine per case injects one fault at a time. "x4" is not an integer, so it counts
    // as unreadable rather than wrong.
    for (const auto& c : cases) {
        Machine m;
        m.init();
        m.tree.write(m.tree.root() / "sys/bus/pci/devices" / c.file, c.text);
        EXPECT_EQ(m.get("/check_pci_links").body, fmt::format(R"({{"data":"{}","status":"error"}})", c.reply))
            << c.file;
    }
}

// Once initialisation fails, every route except /info answers 500 "Missing video device", unknown
// paths included.
TEST(Service, FailedInitialisationAnswersEveryDeviceRouteWith500) {
    Machine m;
    m.tree.remove(m.tree.root() / "sys/bus/pci/devices/0000:02:00.0/packer/video4linux/video1");
    Capture log;
    m.init();
    EXPECT_EQ(log.messages(Level::Error, "vorn_dut").back(), "No video device for 0000:02:00.00");
    for (const char* path : {"/ready", "/nope", "/start_burn?time=5", "/camera_info"}) {
        auto r = m.get(path);
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_EQ(r.body, "Missing video device");
    }
    EXPECT_EQ(m.get("/info").status, 200);
}

TEST(Service, InitialisationErrorTable) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> change;
        std::string error, event;
    } cases[] = {
        {"discovery fails", [](Machine& m) { m.tree.remove(m.tree.root() / "sys/bus/pci/devices/0000:00:18.3"); },
         "Error opening VX8801 devices", "Error opening VX8801: Other(\"Did not find CPU temperature device\")"},
        {"camera cannot be opened", [](Machine& m) { m.fk.inject("/dev/video0", "open", 1, ENOENT); },
         "Failed to open video device", "Failed to open Camera at: /dev/video0"},
    };
    for (const auto& c : cases) {
        Machine m;
        c.change(m);
        Capture log;
        // These replies are plain error text, not JSON, and the cause is the last error logged.
        m.init();
        EXPECT_EQ(m.get("/ready").body, c.error) << c.name;
        EXPECT_EQ(log.messages(Level::Error, "vorn_dut").back(), c.event) << c.name;
    }
}

TEST(Service, InfoIsAnsweredWhileAnotherRequestHoldsTheLock) {
    Machine m;
    // The log file as a pipe: "/get_logs" reads it under the lock and blocks until the pipe's
    // writer closes.
    m.tree.remove(m.log);
    // Replacing the log with a FIFO makes the /get_logs read block until the writer closes it.
    ASSERT_EQ(::mkfifo(m.log.c_str(), 0600), 0);
    auto logs = std::async(std::launch::async, [&] { return m.get("/get_logs"); });
    // A writer can open the pipe only once the request has it open for reading.
    UniqueFd writer;
    ASSERT_TRUE(poll_until([&] {
        // A nonblocking write-only open of a FIFO fails until a reader has it open, so success
        // shows /get_logs is inside its read.
        writer.reset(::open(m.log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return static_cast<bool>(writer);
    })) << "the request never opened the log";
    auto info = std::async(std::launch::async, [&] { return m.get("/info"); });
    auto ready = std::async(std::launch::async, [&] { return m.get("/ready"); });
    // /info is given 20 s. /ready must still be pending after 300 ms because it waits behind the
    // blocked /get_logs.
    const bool info_answered = info.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const bool ready_waited = ready.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    // Closing the writer ends the FIFO read with end-of-file, letting /get_logs finish and /ready
    // run.
    writer.reset();
    ASSERT_TRUE(info_answered);
    EXPECT_EQ(info.get().status, 200);
    EXPECT_TRUE(ready_waited) << "every other route waits";
    // Still false, because init() never ran in this test.
    EXPECT_EQ(ready.get().body, R"({"data":false,"status":"success"})");
    EXPECT_EQ(
        logs.get().body,
        R"({"data":{"dmesg":[{"message":"eth0: link up","priority":6,"sequence":7,"time":2.5}],"log":[]},"status":"success"})");
}

TEST(Service, ControllerAndHailoReadingsJoinTheBurnValues) {
    Machine m;
    // Called before init() because it rebuilds the Service.
    m.with_controller();
    m.tree.add_pci_function("0000:05:00.0", {"0x1e60", "0x2864", "4\n", "8.0 GT/s PCIe\n"});
    // 45.3 comes back as 45.29999923706055, the value a single-precision float widens to.
    fixtures::HailoRuntime hailort("0000:05:00.00", "45.3,47.5");
    m.init();
    const auto reply = m.get("/get_burn_values");
    EXPECT_EQ(
        reply.body,
        R"x({"data":{"error":null,"gpu_times":[],"running":false,"values":{"CPU":99.0,"GPU":52.5,"HAILO_ts0":45.29999923706055,)x"
        R"x("HAILO_ts1":47.5,"LM731":41.0,"LM732":41.0,"TEMP_A":45.0,"VOLT_OUT (CPU)":1203.0,"XADC1":40.0,"XADC2":40.0}},"status":"success"})x")
        << "a controller name equal to an earlier key replaces it";
    EXPECT_EQ(m.get_json("/camera_info")["data"]["hailo"], true);
    EXPECT_EQ(m.get("/check_pci_links").body, R"({"data":null,"status":"success"})");
    // The device under 0000:05:00.0 has its own expected speed: 8.0 GT/s passes and 5.0 GT/s is
    // refused.
    m.tree.write(m.tree.root() / "sys/bus/pci/devices/0000:05:00.0/current_link_speed", "5.0 GT/s PCIe\n");
    EXPECT_EQ(m.get("/check_pci_links").body,
              R"({"data":"Wrong PCI link speed (5.0 GT/s PCIe) for 0000:05:00.00","status":"error"})");
}

TEST(Service, InitialisationCheckIsRetriedEverySecondUntilItSucceeds) {
    Machine m;
    const std::string count = (m.tree.root() / "runs").native();
    // Fails twice, then succeeds.
    InitCheck check("echo run >> " + count + "\n[ $(wc -l < " + count + ") -ge 3 ]");
    Capture log;
    const auto start = std::chrono::steady_clock::now();
    m.owned->init_devices();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream runs(count);
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(runs), {}, '\n'), 3);
    // 3 to 6 s confirms a one-second wait before each of the three runs.
    EXPECT_GE(took, 3.0) << "a second before every run";
    EXPECT_LT(took, 6.0) << "not two";
    EXPECT_EQ(m.get("/ready").body, R"({"data":true,"status":"success"})");
    const auto debug = log.messages(Level::Debug, "vorn_dut");
    // A check that runs and exits non-zero is not logged as "Error checking". Only a failure to
    // start the program is, as the next test shows.
    EXPECT_EQ(
        std::count_if(debug.begin(), debug.end(), [](const std::string& s) { return s.starts_with("Error checking"); }),
        0);
}

TEST(Service, MissingInitialisationProgramKeepsTheServiceWaiting) {
    Machine m;
    const std::string old_path = std::getenv("PATH");
    // With no directory that holds the program, every attempt fails to start it.
    setenv("PATH", "/nonexistent", 1);
    Capture log;
    // init_devices() does not return while the check cannot start, so it runs on a thread that is
    // detached.
    std::thread([service = m.owned.get()] { service->init_devices(); }).detach();
    const auto failed_checks = [&] {
        const auto debug = log.messages(Level::Debug, "vorn_dut");
        return std::count(debug.begin(), debug.end(),
                          "Error checking if AFEs are initialized: No such file or directory (os error 2)");
    };
    EXPECT_TRUE(poll_until([&] { return failed_checks() >= 2; })) << "the check is tried again";
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(m.get("/ready").body, R"({"data":false,"status":"success"})");
    // The thread waits for ever; leaving it with the process is what the service does too.
    m.owned.release();
}

// Lines are parsed as JSON and printed with sorted keys. An unfinished last line without a newline
// is skipped. Invalid UTF-8 anywhere, even after a non-JSON line or in the skipped tail, gives
// "Failed to open log file" rather than a parse error.
TEST(Service, GetLogsTable) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no log file
        std::string reply;
    } cases[] = {
        {"empty file", "",
         R"({"data":{"dmesg":[{"message":"eth0: link up","priority":6,"sequence":7,"time":2.5}],"log":[]},"status":"success"})"},
        {"unfinished last line left out", "{\"b\":2,\"a\":1}\n{\"a\":",
         R"({"data":{"dmesg":[{"message":"eth0: link up","priority":6,"sequence":7,"time":2.5}],"log":[{"a":1,"b":2}]},"status":"success"})"},
        {"not JSON", "{\"a\":1}\nnot json\n", R"({"data":"Failed to parse log file","status":"error"})"},
        {"not UTF-8", "{\"a\":\"\xff\"}\n", R"({"data":"Failed to open log file","status":"error"})"},
        {"not UTF-8 after a line that is not JSON", "nope\n{\"a\":\"\xff\"}\n",
         R"({"data":"Failed to open log file","status":"error"})"},
        {"not UTF-8 in the unfinished last line", "{\"a\":1}\n{\"a\":\"\xC3",
         R"({"data":"Failed to open log file","status":"error"})"},
        {"missing", std::nullopt, R"({"data":"Failed to open log file","status":"error"})"},
    };
    for (const auto& c : cases) {
        Machine m;
        if (c.file)
            m.tree.write(m.log, *c.file);
        else
            m.tree.remove(m.log);
        EXPECT_EQ(m.get("/get_logs").body, c.reply) << c.name;
    }
}

TEST(Service, GetLogsKernelLogFailures) {
    Machine m;
    // Each injection fails only the next call of that kind, so the open fails here and the next
    // request gets as far as the read.
    m.fk.inject("/dev/kmsg", "open", 1, EACCES);
    EXPECT_EQ(m.get("/get_logs").body, R"({"data":"Failed to open Dmesg","status":"error"})");
    m.fk.inject("/dev/kmsg", "read", 1, EPIPE);
    EXPECT_EQ(m.get("/get_logs").body, R"({"data":"Failed to read Dmesg","status":"error"})");
    // The kernel log is closed even when its read fails.
    EXPECT_EQ(m.fk.ops("/dev/kmsg").back(), "close") << "the kernel log is closed after the read";
}

TEST(Service, StreamsStartInKeyOrderAndStopAtTheFirstFailure) {
    Machine m;
    m.init();
    // Cameras start in key order, 0000:01 before 0000:02. The EBUSY on video1's buffer request
    // ends the start there.
    m.fk.inject("/dev/video1", "VIDIOC_REQBUFS", 1, EBUSY);
    EXPECT_EQ(m.get("/start_stream").body, R"({"data":"Failed to start cam: 0000:02:00.00","status":"error"})");
    EXPECT_TRUE(m.fk.state("/dev/video0")["streaming"]) << "the camera before it stays streaming";
    EXPECT_FALSE(m.fk.state("/dev/video1")["streaming"]);
    m.fk.inject("/dev/video0", "VIDIOC_STREAMOFF", 1, EIO);
    // Stopping also ends at the first failure. The injection covers one call only, so the second
    // stop succeeds.
    EXPECT_EQ(m.get("/stop_stream").body, R"({"data":"Failed to stop cam: 0000:01:00.00","status":"error"})");
    EXPECT_EQ(m.get("/stop_stream").body, R"({"data":null,"status":"success"})");
}

TEST(Service, GetLogsStreamedMatchesTheWholeLogForm) {
    Machine m;
    // Lines a parser may round-trip differently: escapes, key order, numbers at the edges,
    // white space and CR around the value, bare values, a long line, an unfinished last line.
    const std::vector<std::string> lines = {
        R"({"timestamp":"2026-01-01T00:00:00.000001Z","level":"DEBUG","fields":{"message":"Got request for /info from 127.0.0.1:1"},"target":"vorn_dut"})",
        R"({"z":1,"a":{"y":[],"b":{}},"m":null,"\u00e9":"\u00e9\ud83d\ude00 \u2028 \u0001 \"\\\/"})",
        R"({"n":[0.1,-0.0,1e16,3e-6,18446744073709551615,-9223372036854775808,1.5e300,12345678901234567890123]})",
        "  {\"spaced\" : true }  \r",
        "5",
        "\"text\"",
        "null",
        "{\"long\":\"" + std::string(1 << 20, 'x') + "\"}",
        "{\"\xF0\x9F\x98\x80\":\"\xE2\x82\xAC\"}",
    };
    std::string file;
    for (const auto& line : lines) file += line + "\n";
    m.tree.write(m.log, file + "{\"unfinished\":");
    nlohmann::json log = nlohmann::json::array();
    for (const auto& line : lines) log.push_back(nlohmann::json::parse(line));
    // The whole reply is built in memory from the parsed lines, and it is the reference the
    // streamed reply must match byte for byte.
    const auto whole = vorn::success_response(
        {{"dmesg", json::parse(R"([{"message":"eth0: link up","priority":6,"sequence":7,"time":2.5}])")},
         {"log", log}});
    const auto streamed = m.get("/get_logs");
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.content_type, whole.content_type);
    ASSERT_TRUE(streamed.rest) << "a log this long is converted again as it is sent";
    // The length announced is the head plus the streamed rest, and it must equal the in-memory
    // body.
    EXPECT_EQ(streamed.body.size() + streamed.rest->size(), whole.body.size()) << "the length announced";
    // whole_body joins the head and the rest into the full text.
    const auto body = vorn::whole_body(streamed);
    ASSERT_EQ(body.size(), whole.body.size());
    EXPECT_TRUE(body == whole.body) << body.substr(0, 600);
}

// The expected reply is always built from the whole current file. Any reuse of an earlier read
// must therefore notice appends, an unfinished line later finished, and rewrites that grow or
// shrink the file in place.
TEST(Service, GetLogsOfALongLogReadsOnFromTheLastRequest) {
    Machine m;
    const auto lines = [](char kind, size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i)
            out += fmt::format(
                R"({{"timestamp":"2026-01-01T00:00:00.{:06}Z","level":"DEBUG","fields":{{"message":"{} {}"}},"target":"vorn_dut"}})"
                "\n",
                i, kind, std::string(100, kind));
        return out;
    };
    const auto expected = [](const std::string& file) {
        nlohmann::json log = nlohmann::json::array();
        for (size_t at = 0, end; (end = file.find('\n', at)) != std::string::npos; at = end + 1)
            log.push_back(nlohmann::json::parse(file.substr(at, end - at)));
        return vorn::success_response(
                   {{"dmesg", json::parse(R"([{"message":"eth0: link up","priority":6,"sequence":7,"time":2.5}])")},
                    {"log", log}})
            .body;
    };
    // Each step writes the file in place (the same inode) and asks again.
    struct Case {
        const char* name;
        std::string file;
        bool append;
        std::string reply;  // empty: the file's lines
    } cases[] = {
        {"long log", lines('a', 9000), false, ""},
        {"lines added", lines('b', 10), true, ""},
        {"an unfinished line added", "{\"c\":", true, ""},
        {"finished", "1}\n", true, ""},
        {"rewritten, longer", lines('d', 9100), false, ""},
        {"rewritten, shorter", lines('e', 8000), false, ""},
        {"a line that is not JSON added", "nope\n", true, R"({"data":"Failed to parse log file","status":"error"})"},
        {"rewritten again", lines('f', 8500), false, ""},
    };
    std::string file;
    for (const auto& c : cases) {
        {
            // The scope closes the stream, flushing it, before the request reads the file.
            std::ofstream out(m.log, std::ios::binary | (c.append ? std::ios::app : std::ios::trunc));
            out << c.file;
        }
        // file mirrors what the log now holds, either appended or replaced.
        file = c.append ? file + c.file : c.file;
        const auto reply = m.get("/get_logs");
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply) << c.name;
            continue;
        }
        // A rest shows the reply is sent from the file rather than held whole.
        EXPECT_TRUE(reply.rest) << c.name << ": sent from the file";
        const auto body = vorn::whole_body(reply);
        EXPECT_EQ(body.size(), reply.body.size() + (reply.rest ? reply.rest->size() : 0)) << c.name;
        EXPECT_TRUE(body == expected(file))
            << c.name << ": " << body.substr(body.size() - std::min<size_t>(body.size(), 300));
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Skipped under AddressSanitizer, whose own memory use would distort the measurement.
TEST(Service, GetLogsPeakMemoryStaysNearTheReplySize) {
    Machine m;
    {
        std::ofstream out(m.log, std::ios::binary | std::ios::trunc);
        const std::string line =
            R"({"timestamp":"2026-01-01T00:00:00.000001Z","level":"DEBUG","fields":{"message":"Got request for /info from 127.0.0.1:40000"},"target":"vorn_dut"})"
            "\n";
        // Roughly 40 MiB of identical log lines.
        for (size_t written = 0; written < (40u << 20); written += line.size()) out << line;
    }
    long pages = 0, resident = 0;
    // The second field of statm is resident pages, so the baseline excludes memory already in use.
    std::ifstream("/proc/self/statm") >> pages >> resident;
    const double before = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    const auto body = vorn::whole_body(m.get("/get_logs"));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kilobytes, hence the multiplication by 1024.
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0 - before;
    ASSERT_TRUE(body.ends_with(R"(},"status":"success"})"));
    // A peak under twice the reply size allows no more than about one extra full copy of the body.
    EXPECT_LT(peak, 2.0 * static_cast<double>(body.size())) << "peak " << peak << " for " << body.size();
}
#endif
