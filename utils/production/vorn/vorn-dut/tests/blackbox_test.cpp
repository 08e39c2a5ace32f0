// The real vorn-dut binary in private namespaces, driven over HTTP on port 8080.

#include "eeprom_image.hpp"
#include "sandbox.hpp"
#include "testing/camera_node.hpp"
#include "testing/poll.hpp"
#include "testing/proc_stat.hpp"
#include "testing/raw_http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/videodev2.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
using test_helpers::poll_until;
namespace fs = std::filesystem;

namespace {

// The test is skipped, with the reason sandbox::enter gives, when the sandbox cannot be entered.
// do/while(0) makes the macro one statement after an if.
#define ENTER_SANDBOX()                                        \
    do {                                                       \
        if (auto why = sandbox::enter()) GTEST_SKIP() << *why; \
    } while (0)

// The device list is wrapped as {"devices": [...]} text and handed to sandbox::fake_kernel_env.
// That returns the environment the service process is started with.
std::map<std::string, std::string> preload(const json& devices) {
    return sandbox::fake_kernel_env(json{{"devices", devices}}.dump(), FAKE_KERNEL_LIB, ZELK_PRELOAD_PREFIX);
}

// A 2 s connect limit and a 10 s read limit. A service that is not listening yet fails fast inside
// wait_until_serving's polls.
httplib::Client client() {
    httplib::Client c("127.0.0.1", 8080);
    c.set_connection_timeout(2);
    c.set_read_timeout(10);
    return c;
}

// Polls until the service answers "/info"; false when it ended or never answered.
bool wait_until_serving(sandbox::Process& p) {
    bool serving = false;
    // The assignment keeps the last poll's outcome, so a process that ended (wait_for(0)) or a
    // poll_until that ran out gives false rather than true.
    poll_until([&] { return (serving = static_cast<bool>(client().Get("/info"))) || p.wait_for(0); });
    return serving;
}

std::unique_ptr<sandbox::Process> start_service(const json& devices = json::array()) {
    return std::make_unique<sandbox::Process>(VORN_DUT, std::vector<std::string>{}, preload(devices));
}

// Installs a script of that name that only exits with `status`. The tests use 1 where no board is
// meant to come up and 0 where the service must become ready.
void check_program(int status) {
    sandbox::add_program("zelk-production-init-afe", "#!/bin/sh\nexit " + std::to_string(status) + "\n");
}

std::string eeprom_hex() { return fixtures::to_hex(fixtures::eeprom_image(1, "SBCCDR1", {3, 1})); }

// One VX7311 board on bus 1 with its camera and EEPROM, the CPU and GPU sensors.
json one_board_machine() {
    auto& tree = sandbox::sysfs();
    tree.add_cpu_and_gpu();
    // The PCI function is made with vendor 0x1e7c and device 0x7311. xadc "40000" and iic "41000"
    // become the 40.0 and 41.0 that the burn values report.
    const auto board = tree.add_pci_function("0000:01:00.0", {"0x1e7c", "0x7311", "4\n", "5.0 GT/s PCIe\n"});
    tree.add_xadc(board, "xadc", "0", "40000", "1");
    tree.add_iic(board, "iic", "i2c-3", "41000");
    tree.add_packer(board, "packer", {"video0"});
    // Each kmsg record is "priority,sequence,time in microseconds,flags;message". The second one
    // carries a continuation line that the test of "/get_logs" expects to be left out of the
    // message.
    return json::array(
        {test_helpers::counted_frames_camera("/dev/video0"),
         {{"kind", "i2c"}, {"path", "/dev/i2c-3"}, {"chips", {{"0x51", {{"image_hex", eeprom_hex()}}}}}},
         {{"kind", "kmsg"},
          {"path", "/dev/kmsg"},
          {"records", {"6,1,5,-;Linux version 6.1\n", "4,2,1500000,-;usb 1-5: new device\n SUBSYSTEM=usb\n"}}}});
}

bool wait_ready() {
    // Polls every 100 ms for up to 30 s. Only the exact body with data true counts, so an error
    // reply or false keeps it polling.
    return poll_until(
        [] {
            auto r = client().Get("/ready");
            return r && r->body == R"({"data":true,"status":"success"})";
        },
        30s, 100ms);
}

}  // namespace

TEST(VornDut, RouterOverHttpWhileTheBoardsAreNotReady) {
    ENTER_SANDBOX();
    check_program(1);
    auto service = start_service();
    ASSERT_TRUE(wait_until_serving(*service)) << service->output();
    auto c = client();

    auto info = c.Get("/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    // The MAC comes from the sandbox's sys/class/net/eth0/address, read by info() under env_.root.
    EXPECT_EQ(info->body, R"({"data":{"mac":"02:00:00:00:00:01","vorn_version":"0.1.0"},"status":"success"})");
    EXPECT_EQ(info->get_header_value("Content-Type"), "application/json; charset=utf-8");

    // The query is cut off and the path is percent-decoded before routing, so "/re%61dy" routes as
    // "/ready".
    for (const char* path : {"/ready", "/ready?x=1", "/re%61dy"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->body, R"({"data":false,"status":"success"})") << path;
    }
    // No trailing slash is trimmed and case is not folded. Both get a 404 with an empty body.
    for (const char* path : {"/ready/", "/READY"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, "");
    }
    // Every method reaches the router.
    EXPECT_EQ(c.Post("/ready")->body, R"({"data":false,"status":"success"})");
    EXPECT_EQ(c.Put("/ready")->body, R"({"data":false,"status":"success"})");
    EXPECT_EQ(c.Delete("/ready")->body, R"({"data":false,"status":"success"})");
    EXPECT_EQ(c.Options("/ready")->body, R"({"data":false,"status":"success"})");

    // The path ends at the first '?'; the rest is the query, second '?' included.
    auto burn = c.Get("/start_burn?time=5?x");
    ASSERT_TRUE(burn);
    EXPECT_EQ(burn->status, 200);
    EXPECT_EQ(burn->body, R"({"data":"Failed to parse time parameter","status":"error"})");
    // Methods httplib has no helper for are sent by hand. They too reach the router by path alone.
    for (const char* method : {"TRACE", "FOO"}) {
        httplib::Request r;
        r.method = method;
        r.path = "/ready";
        auto reply = c.send(r);
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->status, 200) << method;
        EXPECT_EQ(reply->body, R"({"data":false,"status":"success"})") << method;
    }

    // Replies are never compressed, whatever the client accepts.
    httplib::Headers gzip{{"Accept-Encoding", "gzip, br"}};
    // The client offers gzip and br, but the reply has no Content-Encoding and its bytes equal the
    // plain "/info" body.
    auto plain = c.Get("/info", gzip);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(plain->body, info->body);
}

TEST(VornDut, ReadyOverHttpWithOneBoard) {
    ENTER_SANDBOX();
    check_program(0);
    auto service = start_service(one_board_machine());
    ASSERT_TRUE(wait_until_serving(*service)) << service->output();
    ASSERT_TRUE(wait_ready()) << service->output();
    auto c = client();
    auto info = c.Get("/camera_info");
    ASSERT_TRUE(info);
    const auto data = json::parse(info->body)["data"];
    // The expected bus/device/function text ends in ".00", though the tree was built with
    // "0000:01:00.0".
    EXPECT_EQ(data["afe_info"][0]["pci_bdf"], "0000:01:00.00");
    EXPECT_EQ(data["afe_info"][0]["sensor_name"], "IMX290 Mono");
    EXPECT_EQ(c.Get("/check_pci_links")->body, R"({"data":null,"status":"success"})");
    const auto values = json::parse(c.Get("/get_burn_values")->body)["data"]["values"];
    // Each sensor reading in the tree is in thousandths: 40000 becomes XADC1 40.0 and 41000
    // becomes LM731 41.0.
    EXPECT_EQ(values, json({{"CPU", 45.0}, {"GPU", 52.5}, {"LM731", 41.0}, {"XADC1", 40.0}}));
}

TEST(VornDut, AFailedRequiredReadGetsThe500PageAndTheStateStaysUsable) {
    ENTER_SANDBOX();
    check_program(0);
    // burnK7 sleeps far longer than the test, so the burn is still running when the values are
    // read below.
    sandbox::add_program("burnK7", "#!/bin/sh\nexec sleep 1000000\n");
    sandbox::add_program("MatrixMultiplication", "#!/bin/sh\nexec sleep 1\n");
    auto service = start_service(one_board_machine());
    ASSERT_TRUE(wait_until_serving(*service) && wait_ready()) << service->output();
    auto c = client();
    ASSERT_EQ(c.Get("/start_burn?time=60")->body, R"({"data":null,"status":"success"})");
    const fs::path cpu = "/sys/bus/pci/devices/0000:00:18.3/hwmon/hwmon1/temp1_input";
    // An unparsable CPU temperature makes the required read fail. The reply must be the 500 HTML
    // page, not a JSON error.
    sandbox::sysfs().write(cpu, "not a number\n");
    auto failed = c.Get("/get_burn_values");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(failed->body, "<h1>Internal Server Error</h1><p>An internal error has occurred on the server.</p>");
    // With the sensor readable again, the next read succeeds, and the burn stored before the
    // failure is still reported as running.
    sandbox::sysfs().write(cpu, "45000\n");
    auto again = c.Get("/get_burn_values");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_TRUE(json::parse(again->body)["data"]["running"].get<bool>()) << "the stored burn is still there";
    EXPECT_EQ(c.Get("/stop_burn")->body, R"({"data":null,"status":"success"})");
}

TEST(VornDut, StartUpFailuresEndWithStatus101) {
    ENTER_SANDBOX();
    check_program(1);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string message;
    } cases[] = {
        {"log file not creatable", [] { fs::create_directories("/tmp/vorn-server.log"); },
         "Failed to open log file: Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }"},
        {"planted link",
         [] {
             fs::remove_all("/tmp/vorn-server.log");
             std::ofstream("/tmp/precious") << "keep";
             // The log path is a symbolic link to another file. Opening fails with error 40
             // (ELOOP), and the check after the loop shows the target's contents were kept.
             fs::create_symlink("/tmp/precious", "/tmp/vorn-server.log");
         },
         "Failed to open log file: Os { code: 40, kind: FilesystemLoop, message: \"Too many levels of symbolic links\" "
         "}"},
    };
    for (const auto& c : cases) {
        c.prepare();
        sandbox::Process p(VORN_DUT, {}, preload(json::array()));
        // Each start has to end on its own within the wait; a service that kept running would fail
        // this assertion.
        auto status = p.wait_for(20);
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ(WEXITSTATUS(*status), 101) << c.name;
        EXPECT_NE(p.output().find(c.message), std::string::npos) << c.name << ": " << p.output();
    }
    std::ifstream precious("/tmp/precious");
    std::string kept;
    precious >> kept;
    EXPECT_EQ(kept, "keep") << "the link's target is never truncated";
    fs::remove("/tmp/vorn-server.log");

    // Port 8080 already held.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address binds every interface on port 8080. The socket stays open until the
    // service has exited, so its own bind finds the port taken.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    sandbox::Process p(VORN_DUT, {}, preload(json::array()));
    auto status = p.wait_for(20);
    ::close(s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_NE(p.output().find("Failed to start server: Address already in use"), std::string::npos) << p.output();
}

TEST(VornDut, GetLogsReturnsThisRunsLinesAndTheKernelLog) {
    ENTER_SANDBOX();
    check_program(1);
    // A line from an earlier run. The loop below checks that none of the returned lines contain
    // it.
    std::ofstream("/tmp/vorn-server.log") << "{\"old\":1}\n";
    auto service = start_service(one_board_machine());
    ASSERT_TRUE(wait_until_serving(*service)) << service->output();
    auto reply = client().Get("/get_logs");
    ASSERT_TRUE(reply);
    const auto data = json::parse(reply->body)["data"];
    EXPECT_EQ(data["dmesg"], json::parse(R"([{"message":"Linux version 6.1","priority":6,"sequence":1,"time":5e-06},
        {"message":"usb 1-5: new device","priority":4,"sequence":2,"time":1.5}])"));
    // The JSON writer must print 5e-6 in this form; 5e-06 would not match, though both parse to
    // the same number.
    EXPECT_NE(reply->body.find(R"("time":5e-6)"), std::string::npos) << "exponent form without padding";
    ASSERT_FALSE(data["log"].empty());
    for (const auto& line : data["log"]) EXPECT_FALSE(line.contains("old")) << "the file is emptied at start";
    const auto& last = data["log"].back();
    // The last line is the debug line handle_request writes before routing, for this very
    // "/get_logs" request.
    EXPECT_EQ(last["fields"]["message"].get<std::string>().rfind("Got request for /get_logs from 127.0.0.1:", 0), 0u);
    EXPECT_EQ(last["level"], "DEBUG");
    EXPECT_EQ(last["target"], "vorn_dut");
    std::ifstream file("/tmp/vorn-server.log");
    std::string first;
    std::getline(file, first);
    // The file holds one JSON object per line, each beginning with its timestamp.
    EXPECT_EQ(first.find(R"({"timestamp":")"), 0u) << first;
}

namespace {

// Stress programs that run until killed, and a GPU program whose runs take a second.
void stress_programs() {
    // exec keeps the shell's PID, so the number each burnK7 appends is the PID of the sleeping
    // process the burn must end and reap.
    sandbox::add_program("burnK7", "#!/bin/sh\necho $$ >> /tmp/burnk7.pids\nexec sleep 1000000\n");
    sandbox::add_program("MatrixMultiplication", "#!/bin/sh\nexec sleep 1\n");
}

// A ready service over one board, with the stress programs; null (and a failure with its
// output) if it never became ready.
std::unique_ptr<sandbox::Process> ready_burn_service() {
    check_program(0);
    stress_programs();
    auto service = start_service(one_board_machine());
    // Both waits must pass: serving first, then "/ready" returning true once the devices are
    // known.
    if (wait_until_serving(*service) && wait_ready()) return service;
    ADD_FAILURE() << "the service did not become ready: " << service->output();
    return nullptr;
}

// The burnK7s of the running burn, once all eight have started (fewer if they never do).
std::vector<pid_t> burnk7_pids() {
    std::vector<pid_t> pids;
    poll_until(
        [&] {
            // The file is reread whole on each poll, so a partly written list is counted again on
            // the next pass. The poll gives up after 20 s and returns what it has.
            pids.clear();
            std::ifstream in("/tmp/burnk7.pids");
            for (pid_t p; in >> p;) pids.push_back(p);
            return pids.size() >= 8;
        },
        20s, 50ms);
    return pids;
}

json burn_values() {
    auto reply = client().Get("/get_burn_values");
    // No reply gives null. Callers that index it then see no values rather than stopping.
    if (!reply) return nullptr;
    return json::parse(reply->body)["data"];
}

// Polls until the burn is no longer running; returns the last values (null when it still ran
// after 30 s) and adds every GPU time seen.
json wait_burn_end(json& gpu_times) {
    json last;
    const bool ended = poll_until(
        [&] {
            last = burn_values();
            // GPU times from every poll are added up, so times reported during the wait are not
            // lost when later polls return others.
            for (const auto& t : last["gpu_times"]) gpu_times.push_back(t);
            return !last["running"].get<bool>();
        },
        30s, 200ms);
    return ended ? last : json(nullptr);
}

}  // namespace

TEST(VornDut, BurnOverHttp) {
    ENTER_SANDBOX();
    auto service = ready_burn_service();
    ASSERT_TRUE(service);
    auto c = client();

    // Time 0: started, stopped at once, collected once.
    EXPECT_EQ(c.Get("/start_burn?time=0")->body, R"({"data":null,"status":"success"})");
    json times = json::array();
    auto ended = wait_burn_end(times);
    ASSERT_FALSE(ended.is_null()) << service->output();
    EXPECT_TRUE(ended["error"].is_null()) << ended.dump();

    // A running burn stopped by request ends at the supervisor's next check, cleanly.
    EXPECT_EQ(c.Get("/start_burn?time=60")->body, R"({"data":null,"status":"success"})");
    // The second start finds the first burn running and leaves it running. It still answers
    // success.
    EXPECT_EQ(c.Get("/start_burn?time=60")->body, R"({"data":null,"status":"success"})") << "already running";
    // Until the first one-second GPU run has been reported: a loaded machine (the sanitizer
    // build under a parallel suite) may take well over its second to start it.
    times = json::array();
    json running;
    poll_until(
        [&] {
            running = burn_values();
            for (const auto& t : running["gpu_times"]) times.push_back(t);
            return !times.empty();
        },
        30s, 200ms);
    EXPECT_TRUE(running["running"].get<bool>()) << running.dump();
    // POST reaches the same route as GET, since routing is by path alone.
    EXPECT_EQ(c.Post("/stop_burn")->body, R"({"data":null,"status":"success"})");
    const auto stop_asked = std::chrono::steady_clock::now();
    auto stopped = wait_burn_end(times);
    ASSERT_FALSE(stopped.is_null());
    // Far less than the 60 s the burn was asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, 15s);
    EXPECT_TRUE(stopped["error"].is_null()) << stopped.dump();
    // Each GPU run takes a second; a loaded machine (the sanitizer build under a parallel
    // suite) may take a few more to start and reap it, but never a minute's worth.
    for (const auto& t : times) {
        // Each GPU run's script sleeps one second, so each reported time is at least 1 and far
        // under the burn's length.
        EXPECT_GE(t, 1);
        EXPECT_LE(t, 10);
    }
    EXPECT_FALSE(times.empty());
    // After the ended burn has been reported once, a further read shows no error.
    EXPECT_TRUE(burn_values()["error"].is_null()) << "a collected burn is reported once";
}

TEST(VornDut, AStressProgramKilledFromOutsideIsReportedOnce) {
    ENTER_SANDBOX();
    auto service = ready_burn_service();
    ASSERT_TRUE(service);
    EXPECT_EQ(client().Get("/start_burn?time=60")->body, R"({"data":null,"status":"success"})");
    const auto pids = burnk7_pids();
    ASSERT_EQ(pids.size(), 8u);
    ::kill(pids[3], SIGKILL);
    json times = json::array();
    auto ended = wait_burn_end(times);
    ASSERT_FALSE(ended.is_null());
    EXPECT_EQ(ended["error"], "IO error");
    EXPECT_TRUE(burn_values()["error"].is_null());
    // kill with signal 0 still succeeds on a zombie, so this checks that every burnK7 was reaped,
    // not only killed.
    for (pid_t p : pids) EXPECT_NE(::kill(p, 0), 0) << "every burnK7 is gone: " << p;
}

TEST(VornDut, RaisesItsDescriptorLimitToTheHardOne) {
    ENTER_SANDBOX();
    check_program(1);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low to tell";
    rlimit low = saved;
    // The service inherits this soft limit of 256. The test's own limit is restored right after
    // the start.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto service = start_service();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(wait_until_serving(*service)) << service->output();
    std::ifstream limits(fmt::format("/proc/{}/limits", service->pid()));
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    const auto hard = saved.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(saved.rlim_max);
    // The /proc limits row pads the name to 26 columns and each limit to 21. Soft and hard must
    // both equal the test's hard limit.
    EXPECT_EQ(line, fmt::format("{:<26}{:<21}{:<21}files     ", "Max open files", hard, hard));
}

TEST(VornDut, AStressProgramThatEndsAfterTheBurnIsStillReaped) {
    ENTER_SANDBOX();
    auto service = ready_burn_service();
    ASSERT_TRUE(service);
    auto c = client();
    ASSERT_EQ(c.Get("/start_burn?time=60")->body, R"({"data":null,"status":"success"})");
    const auto pids = burnk7_pids();
    ASSERT_EQ(pids.size(), 8u);
    // While traced, a killed burnK7 cannot be reaped by the service until this test has waited
    // for it: so it ends, for the service, after the burn is over (as a slow one does on a busy
    // machine), and no reap of the burn's own can see it.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, pids[0], nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(c.Get("/stop_burn")->body, R"({"data":null,"status":"success"})");
    json times = json::array();
    auto ended = wait_burn_end(times);
    ASSERT_FALSE(ended.is_null()) << service->output();
    EXPECT_TRUE(ended["error"].is_null()) << ended.dump();
    int status = 0;
    // __WALL is used because the process is traced.
    ASSERT_EQ(::waitpid(pids[0], &status, __WALL), pids[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Reaped at the next look at the burn's values.
    EXPECT_TRUE(json::parse(c.Get("/get_burn_values")->body)["data"]["error"].is_null());
    std::string left;
    // Lists every child still under the service; the expected text is empty.
    for (const auto& child : sandbox::children_of(service->pid()))
        left += fmt::format(" {} {} {}", child.pid, child.name, child.state);
    EXPECT_EQ(left, "") << "children of vorn-dut after the burn";
}

namespace {

// A kernel log, so that "/get_logs" answers; no boards.
json kernel_log_only() {
    return json::array({{{"kind", "kmsg"}, {"path", "/dev/kmsg"}, {"records", {"6,1,5,-;Linux version 6.1\n"}}}});
}

// The service's standard error as a pipe the test holds: read, left unread or closed.
struct ConsolePipe {
    // -1 marks a closed end, so close_read, close_write and the destructor can each run in any
    // order without closing twice.
    int read = -1, write = -1;
    ConsolePipe() {
        int fds[2];
        // O_CLOEXEC keeps the test's copies of both ends out of any child that is not handed them.
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read = fds[0];
        write = fds[1];
    }
    ~ConsolePipe() {
        close_read();
        close_write();
    }
    void close_read() {
        // std::exchange stores -1 before closing, so the descriptor is never closed a second time.
        if (read >= 0) ::close(std::exchange(read, -1));
    }
    void close_write() {
        if (write >= 0) ::close(std::exchange(write, -1));
    }
    // What arrives until `done` holds for it, or nothing more comes for `quiet`.
    std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds quiet = 5s) {
        std::string text;
        for (;;) {
            pollfd p{read, POLLIN, 0};
            // A poll that times out or fails ends the read with what has arrived so far.
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return text;
            char buffer[65536];
            const ssize_t n = ::read(read, buffer, sizeof buffer);
            // End of file, when every writer has closed, or a read error also ends it.
            if (n <= 0) return text;
            text.append(buffer, static_cast<size_t>(n));
            if (done(text)) return text;
        }
    }
};

// No boards; a kernel log, so that "/get_logs" answers.

std::unique_ptr<sandbox::Process> start_service_on(int err_fd, std::map<std::string, std::string> env = {}) {
    auto all = preload(kernel_log_only());
    // std::map::insert keeps keys already present, so an entry in `env` cannot replace one that
    // preload set.
    all.insert(env.begin(), env.end());
    return std::make_unique<sandbox::Process>(VORN_DUT, std::vector<std::string>{}, all, err_fd);
}

std::string read_text(const fs::path& path) {
    // Read in binary so the bytes compare exactly with the log file as written.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The messages of "/get_logs"; fails the test when the reply is not a success.
std::vector<std::string> logged_messages() {
    auto reply = client().Get("/get_logs");
    if (!reply) {
        ADD_FAILURE() << "no reply from /get_logs";
        return {};
    }
    const auto body = json::parse(reply->body);
    if (body["status"] != "success") {
        ADD_FAILURE() << "/get_logs: " << reply->body.substr(0, 200);
        return {};
    }
    std::vector<std::string> messages;
    // Only the message field of each log line is collected, in file order.
    for (const auto& line : body["data"]["log"]) messages.push_back(line["fields"]["message"]);
    return messages;
}

size_t count_starting(const std::vector<std::string>& messages, std::string_view prefix) {
    return static_cast<size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return m.starts_with(prefix); }));
}

// A raw connection to the service, optionally with a small receive buffer; -1 when refused.
int connect_service(int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receive buffer is set before connecting so that the small size takes effect on the
    // connection.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (test_helpers::connect_loopback(8080, fd) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Requests for paths of no route until the log file holds `bytes`, each path `path_bytes`
// long, a hundred on each connection; false when that took more than `limit`.
bool grow_log(size_t bytes, size_t path_bytes, std::chrono::seconds limit) {
    // The path is `path_bytes` long with its slash. With 1000 it is "/" followed by 999 'p'.
    const std::string path = "/" + std::string(path_bytes - 1, 'p');
    std::string batch;
    for (int i = 0; i < 99; ++i) batch += "GET " + path + " HTTP/1.1\r\n\r\n";
    // Only the last of the hundred pipelined requests asks to close, so read_all ends at the
    // service's close after all hundred replies.
    batch += "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    const auto until = std::chrono::steady_clock::now() + limit;
    std::error_code error;
    // Growth is measured on the file itself, so each round of a hundred requests adds their debug
    // and warning lines.
    while (fs::file_size("/tmp/vorn-server.log", error) < bytes) {
        if (std::chrono::steady_clock::now() > until) return false;
        const int fd = connect_service();
        if (fd < 0 || !test_helpers::send_text(fd, batch)) return false;
        test_helpers::read_all(fd, 30s);
        ::close(fd);
    }
    return true;
}

}  // namespace

TEST(VornDut, ASecondStartLeavesTheRunningServicesLogAlone) {
    ENTER_SANDBOX();
    check_program(1);
    auto service = start_service(kernel_log_only());
    ASSERT_TRUE(wait_until_serving(*service)) << service->output();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client().Get("/ready"));
    const auto before = read_text("/tmp/vorn-server.log");
    ASSERT_FALSE(before.empty());
    // A second binary, with no arguments or with "--help", must fail on the taken port and end
    // with 101.
    const std::vector<std::string> second_starts[] = {{}, {"--help"}};
    for (const auto& args : second_starts) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        sandbox::Process second(VORN_DUT, args, preload(json::array()));
        const auto status = second.wait_for(20);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status;
        // The whole console output of the second start must be this one line.
        EXPECT_EQ(second.output(), "Failed to start server: Address already in use (os error 98)\n");
    }
    const auto after = read_text("/tmp/vorn-server.log");
    // The second start must not truncate or rewrite the running service's file. Its earlier
    // contents stay a prefix of the later ones.
    EXPECT_TRUE(after.starts_with(before)) << "the running service's lines are kept";
    EXPECT_EQ(after.find('\0'), std::string::npos);
    const auto messages = logged_messages();
    // The five "/ready" requests each left exactly one debug line.
    EXPECT_EQ(count_starting(messages, "Got request for /ready from 127.0.0.1:"), 5u);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("Got request for /get_logs from ")) << messages.back();
}

TEST(VornDut, AConsoleReaderThatGoesAwayEndsNeitherTheServiceNorItsLog) {
    ENTER_SANDBOX();
    check_program(1);
    ConsolePipe console;
    // The read end is closed before the service starts, so every write to its standard error meets
    // a pipe with no reader.
    console.close_read();
    auto service = start_service_on(console.write);
    console.close_write();
    ASSERT_TRUE(wait_until_serving(*service)) << service->output();
    for (int i = 0; i < 20; ++i) {
        auto r = client().Get(fmt::format("/nope-{}", i));
        // A service that ended has its exit status shown in the failure message; -1 if it has not
        // ended within a second.
        ASSERT_TRUE(r) << "request " << i << ": the service ended with " << service->wait_for(1).value_or(-1);
        EXPECT_EQ(r->status, 404);
    }
    // A wait that returns no status within 0.2 s means the process is still running.
    EXPECT_FALSE(service->wait_for(0.2)) << "still serving";
    const auto messages = logged_messages();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(std::count(messages.begin(), messages.end(), fmt::format("Unknown URL /nope-{}", i)), 1) << i;
}

TEST(VornDut, AConsoleThatStopsDrainingStallsNoRoute) {
    ENTER_SANDBOX();
    check_program(1);
    ConsolePipe console;
    // NO_COLOR keeps color codes out of the console lines, so the regex and the search below match
    // plain text.
    auto service = start_service_on(console.write, {{"NO_COLOR", "1"}});
    console.close_write();
    ASSERT_TRUE(wait_until_serving(*service)) << service->output();
    // Far more warnings than the pipe and the console's queue hold, nothing read.
    constexpr int kRequests = 500;
    // A 1000-byte tail makes each warning about a kilobyte. 500 of them are far more than a pipe
    // buffer holds.
    const std::string tail(1000, 'x');
    auto c = client();
    // A route that waited on the full console would hit this 5 s limit and fail the loop.
    c.set_read_timeout(5);
    for (int i = 0; i < kRequests; ++i) {
        auto r = c.Get(fmt::format("/unknown-{}-{}", i, tail));
        ASSERT_TRUE(r) << "request " << i << " got no reply";
        ASSERT_EQ(r->status, 404);
    }
    auto ready = c.Get("/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->body, R"({"data":false,"status":"success"})");
    EXPECT_EQ(count_starting(logged_messages(), "Unknown URL /unknown-"), static_cast<size_t>(kRequests))
        << "the file keeps every line";

    // Once it drains, the console says how many lines it lost.
    const auto text = console.read_until([](const std::string&) { return false; }, 3s);
    const std::regex report(R"(WARN common::log: Dropped (\d+) lines? that the console could not take\n)");
    size_t dropped = 0, reports = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), report); it != std::sregex_iterator();
         ++it, ++reports)
        dropped += std::stoul((*it)[1]);
    EXPECT_GE(reports, 1u) << text.size() << " bytes: " << text.substr(0, 300);
    size_t shown = 0;
    for (size_t at = 0; (at = text.find("WARN vorn_dut: Unknown URL /unknown-", at)) != std::string::npos; ++at)
        ++shown;
    // Each warning is either on the console or counted in a "Dropped" report. Together they make
    // exactly 500.
    EXPECT_EQ(shown + dropped, static_cast<size_t>(kRequests));
}

TEST(VornDut, AFullTmpCutsNoLineAndTheLogComesBack) {
    ENTER_SANDBOX();
    check_program(1);
    // Standard error goes to /dev/null, so only the log file is under test.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto service = start_service_on(null);
    ::close(null);
    ASSERT_TRUE(wait_until_serving(*service)) << service->output();
    struct statvfs st{};
    ASSERT_EQ(::statvfs("/tmp", &st), 0);
    // Bytes in use on /tmp. The remount below allows one more MiB.
    const auto used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    // Room again at the end, whatever happens in between.
    struct Room {
        ~Room() {
            fs::remove("/tmp/filler");
            ::mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT, "size=50%");
        }
    } room;
    ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT, fmt::format("size={}", used + (1 << 20)).c_str()), 0)
        << std::strerror(errno);
    {
        std::ofstream filler("/tmp/filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Writes up to 4 MiB, stopping when a write fails, so the 1 MiB of slack is used up.
        for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) filler.flush();
    }
    // Lines of two-byte characters: a line cut short would end inside one.
    std::string wide;
    // Each "%C3%A9" decodes to one two-byte UTF-8 character, so every path carries 600 bytes of
    // them.
    for (int i = 0; i < 300; ++i) wide += "%C3%A9";
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(client().Get(fmt::format("/full-{}-{}", i, wide))) << i;
    const auto full = read_text("/tmp/vorn-server.log");
    EXPECT_TRUE(full.ends_with("\n"));
    std::istringstream lines(full);
    // Every line in the file must parse as JSON. A line cut part-way through would not.
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(json::accept(line)) << line.substr(0, 200);
    EXPECT_FALSE(logged_messages().empty()) << "the log is still served while /tmp is full";

    fs::remove("/tmp/filler");
    // /tmp gets its room back, so the service can write again and report what it lost.
    ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT, "size=50%"), 0) << std::strerror(errno);
    ASSERT_TRUE(client().Get("/after"));
    const auto messages = logged_messages();
    const std::regex counted(R"(Dropped (\d+) lines? that the log file could not take)");
    size_t dropped = 0, reports = 0;
    for (const auto& m : messages) {
        std::smatch match;
        if (!m.starts_with("Dropped ")) continue;
        ASSERT_TRUE(std::regex_match(m, match, counted)) << m;
        dropped += std::stoul(match[1]);
        ++reports;
    }
    EXPECT_GE(reports, 1u) << "the loss is counted";
    EXPECT_GT(dropped, 0u);
    // Each line of the 30 requests and of the "/get_logs" while full is either kept or counted.
    const size_t kept = count_starting(messages, "Unknown URL /full-") +
                        count_starting(messages, "Got request for /full-") +
                        count_starting(messages, "Got request for /get_logs") - 1;
    // Each of the 30 requests logs two lines, and the "/get_logs" made while full logs one: 61.
    // The minus one drops the current "/get_logs" line, which is neither lost nor counted.
    EXPECT_EQ(kept + dropped, 61u);
    EXPECT_TRUE(messages.back().starts_with("Got request for /get_logs"));
}

TEST(VornDut, WhatAClientSendsReachesTheConsoleEscapedAndTheLogBounded) {
    ENTER_SANDBOX();
    check_program(1);
    // -1 gives no console descriptor. The console text is read through service->output() instead.
    auto service = start_service_on(-1, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(wait_until_serving(*service)) << service->output();
    const auto size_before = fs::file_size("/tmp/vorn-server.log");
    // A forged line, an erased line, a cleared screen, a clipboard write and a C1 CSI.
    auto r = client().Get(
        "/x%0d%0a2026-12-15T05:26:27.123456Z%20ERROR%20vorn_dut:%20Burn%20failed"
        "%1b%5b2K%0d%1b%5b2J%1b%5d52;c;aGk=%07%00%c2%9b2J");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    const std::string shown =
        R"(WARN vorn_dut: Unknown URL /x\r\n2026-12-15T05:26:27.123456Z ERROR vorn_dut: Burn failed)"
        R"(\x1b[2K\r\x1b[2J\x1b]52;c;aGk=\x07\x00\u{9b}2J)"
        "\n";
    EXPECT_TRUE(poll_until([&] { return service->output().find(shown) != std::string::npos; })) << service->output();
    const auto console = service->output();
    // None of those bytes appear raw on the console.
    for (char c : {'\r', '\x1b', '\x07', '\0'}) EXPECT_EQ(console.find(c), std::string::npos) << int(c);
    EXPECT_EQ(console.find("\xC2\x9B"), std::string::npos);

    // A 63 KB path of control bytes, logged twice, adds a few kilobytes at most.
    std::string controls = "/";
    // 21000 "%01" make 63000 bytes on the wire. Decoded, the path is the slash plus 21000 bytes:
    // 21001.
    for (int i = 0; i < 21000; ++i) controls += "%01";
    const auto size_between = fs::file_size("/tmp/vorn-server.log");
    ASSERT_TRUE(client().Get(controls));
    const auto messages = logged_messages();
    // The excerpt keeps the first 1024 bytes (the slash and 1023 of the control bytes), then the
    // full length.
    const std::string excerpt = "/" + std::string(1023, '\x01') + "... (21001 bytes)";
    EXPECT_EQ(count_starting(messages, "Unknown URL " + excerpt), 1u);
    EXPECT_EQ(count_starting(messages, "Got request for " + excerpt + " from 127.0.0.1:"), 1u);
    // Both log lines carry only the excerpt, so the file grows by well under 16 KiB, not by twice
    // 21001 bytes.
    EXPECT_LT(fs::file_size("/tmp/vorn-server.log") - size_between, 16u * 1024) << "before: " << size_before;
}

TEST(VornDut, StalledLogReadersHoldNoCopyOfTheLog) {
    ENTER_SANDBOX();
    check_program(1);
    auto env = preload(kernel_log_only());
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks held back for the checks would count as the service's own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Turning ASan's quarantine off keeps freed memory from counting toward the peak measured
    // below.
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
#endif
    sandbox::Process service(VORN_DUT, {}, env);
    ASSERT_TRUE(wait_until_serving(service)) << service.output();
    constexpr size_t kLog = 20u << 20;
    // Requests with 1000-byte paths until the file reaches 20 MiB, within two minutes.
    ASSERT_TRUE(grow_log(kLog, 1000, 120s)) << "the log did not reach 20 MiB";
    const double log = static_cast<double>(fs::file_size("/tmp/vorn-server.log"));
    // VmHWM is the process's peak resident size in KiB, read before the stalled readers arrive.
    const long before = test_helpers::status_kib(service.pid(), "VmHWM");

    // Forty clients ask and never read.
    std::vector<int> stalled;
    for (int i = 0; i < 40; ++i) {
        // A 4096-byte receive buffer makes each reply stall after a few kilobytes, with the rest
        // still to be sent.
        const int fd = connect_service(4096);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test_helpers::send_text(fd, "GET /get_logs HTTP/1.1\r\n\r\n"));
        stalled.push_back(fd);
    }
    // Each reply has begun once its first bytes wait in the client's socket.
    const bool begun = poll_until(
        [&] {
            // Every stalled socket must have bytes waiting before the peak is read again.
            return std::ranges::all_of(stalled, [](int fd) {
                pollfd p{fd, POLLIN, 0};
                return ::poll(&p, 1, 0) == 1;
            });
        },
        120s, 50ms);
    const long after = test_helpers::status_kib(service.pid(), "VmHWM");
    ASSERT_TRUE(begun) << "not every reply began";
    const double added = static_cast<double>(after - before) * 1024.0;
    RecordProperty("log_mib", fmt::format("{:.1f}", log / (1 << 20)));
    RecordProperty("peak_rss_added_mib", fmt::format("{:.1f}", added / (1 << 20)));
    std::printf("40 stalled readers of a %.1f MiB log: peak RSS %.1f MiB -> %.1f MiB (+%.1f MiB)\n", log / (1 << 20),
                static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0, added / (1 << 20));
    // Forty copies of the log would add forty times its size. The peak may grow by no more than
    // twice the log.
    EXPECT_LE(added, 2.0 * log);

    // A reader that reads gets the whole log, as announced.
    auto c = client();
    c.set_read_timeout(60);
    auto whole = c.Get("/get_logs");
    ASSERT_TRUE(whole);
    // The announced length must equal the bytes received, so the body made while sending matches
    // its size() in full.
    EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(whole->body.size()));
    const auto reply = json::parse(whole->body, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << whole->body.substr(0, 200);
    EXPECT_EQ(reply["status"], "success");
    // The log grown above holds far more than ten thousand lines.
    EXPECT_GT(reply["data"]["log"].size(), 10'000u);
    for (int fd : stalled) ::close(fd);
    EXPECT_EQ(client().Get("/info")->status, 200);
}

TEST(VornDut, IdleConnectionsAtTheCapLockNobodyOut) {
    ENTER_SANDBOX();
    check_program(1);
    // The test holds 1,100 connections and the service as many: room for both.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // 1100 connections on each side, plus the service's own descriptors, need a hard limit of at
    // least 4096.
    if (saved.rlim_max < 4096) GTEST_SKIP() << "hard descriptor limit too low: " << saved.rlim_max;
    rlimit raised = saved;
    raised.rlim_cur = saved.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    auto service = start_service();
    ASSERT_TRUE(wait_until_serving(*service)) << service->output();

    // More idle connections than the service serves at once (1,024); each one it closes is
    // opened again, as a client that holds them would.
    std::vector<int> idle(1100, -1);
    const auto reopen = [&] {
        for (auto& fd : idle) {
            pollfd p{fd, POLLIN, 0};
            // A connection with nothing to read is still open. A readable one was closed by the
            // service or has data, so it is closed and opened again.
            if (fd >= 0 && ::poll(&p, 1, 0) == 0) continue;
            if (fd >= 0) ::close(fd);
            fd = connect_service();
        }
        // The number of connections that could not be opened. 0 means all 1100 are held.
        return std::ranges::count(idle, -1);
    };
    ASSERT_EQ(reopen(), 0);
    // Once it has taken them in: a thread for each of the 1,024 it serves.
    ASSERT_TRUE(poll_until(
        [&] {
            const auto st = test_helpers::proc_stat(service->pid());
            // More than 1024 threads means the service has taken in its full 1024 connections.
            return st && st->threads > 1024;
        },
        60s, 20ms))
        << "the service never served 1,024 connections";
    std::vector<double> seconds;
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(reopen(), 0) << "round " << round;
        const auto start = std::chrono::steady_clock::now();
        // One fresh connection beside the idle ones. It has to be served within a second in each
        // of five rounds.
        const int fd = connect_service();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test_helpers::send_text(fd, "GET /info HTTP/1.1\r\nConnection: close\r\n\r\n"));
        // read_all waits up to 8 s. The 1-second check below is what decides the round.
        const auto reply = test_helpers::read_all(fd, 8s);
        ::close(fd);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << "round " << round << ": " << reply.bytes;
        EXPECT_LT(seconds.back(), 1.0) << "round " << round;
    }
    std::printf("\"/info\" beside 1,100 idle connections: %s s\n",
                fmt::format("{:.3f}", fmt::join(seconds, " ")).c_str());
    RecordProperty("info_seconds", fmt::format("{:.3f}", fmt::join(seconds, " ")));
    for (int fd : idle)
        if (fd >= 0) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}
