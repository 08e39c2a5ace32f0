#pragma once
// Test helpers: a raw pseudo-terminal, the Hailo stand-in's environment, a fixture machine,
// and a burn whose thread runs in the program's scope until the token stops.

#include "app.hpp"
#include "burn_loop.hpp"
#include "hailo_runtime.hpp"
#include "sysfs_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// A pty whose slave passes bytes through unchanged (no "\n" to "\r\n"), so the master reads
// exactly what was written.
class Pty {
public:
    Pty();
    ~Pty();
    int slave() const { return slave_; }
    // Everything written to the slave so far.
    std::string drain();
    void close_master();

private:
    int master_ = -1;
    int slave_ = -1;
};

// A regular file standing in for a descriptor, read back whole.
class CaptureFile {
public:
    CaptureFile();
    ~CaptureFile();
    int fd() const { return fd_; }
    std::string text() const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The stand-in runtime with chip temperatures 48.1 and 47.9.
class HailoRuntime : public fixtures::HailoRuntime {
public:
    // `devices` empty: no device exists.
    explicit HailoRuntime(const std::string& devices) : fixtures::HailoRuntime(devices, "48.1,47.9") {}
};

// CPU 45.0, GPU 52.5 and, when asked, a Hailo function at 0000:03:00.0.
struct Machine {
    fixtures::SysfsTree tree;
    explicit Machine(bool hailo = false);
    // A VX7311 board with an XADC reading 60.0 and, when given, an LM73.
    void add_board(const std::string& name, const char* lm73_millidegrees);
    sarn::SystemDevices discover() const;
};

// What the scripted burn saw, in order: "start", "check", "stop", "thread end".
struct BurnScript {
    std::vector<sarn::Result<std::optional<uint64_t>>> checks;  // then none forever
    sarn::Result<void> stop_result = {};
    std::optional<sarn::Error> start_error;
    // Called on the burn thread just before it ends (the token is stopped by then).
    std::function<void()> on_thread_end;

    std::mutex mutex;
    std::vector<std::string> events;
    void note(const std::string& event);
    std::vector<std::string> seen();
};

// Readings in turn; the last one repeats.
class ScriptedController final : public zelk_burn::Controller {
public:
    explicit ScriptedController(std::vector<sarn::Result<sarn::EcValues>> replies) : replies_(std::move(replies)) {}
    sarn::Result<sarn::EcValues> read_values() override {
        const auto& reply = replies_[std::min(next_, replies_.size() - 1)];
        ++next_;
        return reply;
    }

private:
    std::vector<sarn::Result<sarn::EcValues>> replies_;
    size_t next_ = 0;
};

// The body's platform: discovery on the machine's tree, the scripted burn, and the controller
// (or the error) that opening it gives.
zelk_burn::Platform platform(
    const Machine& machine, BurnScript& script,
    std::function<sarn::Result<std::unique_ptr<zelk_burn::Controller>>()> open_controller = {});

// Runs `body` in a child process and returns its exit status: the Hailo stand-in counts calls
// per process, so each run starts from zero.
int in_child(const std::function<int()>& body);

// A burn with one thread in the program's scope that polls the token every 10 ms.
zelk_burn::StartBurn scripted_burn(BurnScript& script);

}  // namespace test_support
