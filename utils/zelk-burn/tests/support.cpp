/*
 * Implements the test helpers used by the run tests. These are a raw pseudo-terminal, a temporary
 * file that captures a descriptor, a fixture machine on a sysfs tree, a platform that wires in
 * discovery, the controller and the scripted burn, a fork helper, and the scripted burn itself.
 * The scripted burn spawns one thread in the caller's ThreadScope that sleeps until the shared
 * StopToken stops. ScriptedBurn::check then replays BurnScript::checks in order. stop records
 * whether the token was already stopped, joins the thread and returns stop_result. The main thread
 * and the burn thread both record events, so note and seen take BurnScript's mutex.
 */
#include "support.hpp"

#include "sarn/system_devices.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace test_support {

Pty::Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    // Raw mode turns off output processing, so "\n" is not turned into "\r\n". The non-blocking
    // master lets drain return once no data is left instead of waiting.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    close_master();
    ::close(slave_);
}

// The loop reads until read returns 0, or -1 because the master is empty and non-blocking. Once
// close_master has run, it returns an empty string.
std::string Pty::drain() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; master_ >= 0 && (n = ::read(master_, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    return out;
}

void Pty::close_master() {
    if (master_ >= 0) ::close(master_);
    // Setting the descriptor to -1 means a second call, such as the one in the destructor, does
    // not close it again.
    master_ = -1;
}

CaptureFile::CaptureFile() {
    // mkstemp replaces the XXXXXX in place, so the pattern has to be a mutable string. The final
    // name is kept so the file can be read back and removed.
    std::string pattern = (fs::temp_directory_path() / "zelk-burn-out-XXXXXX").native();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
}

CaptureFile::~CaptureFile() {
    ::close(fd_);
    fs::remove(path_);
}

// The file is reopened by path, so the read starts at the beginning no matter where the
// descriptor's offset is.
std::string CaptureFile::text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Machine::Machine(bool hailo) {
    tree.add_cpu_and_gpu();
    if (hailo) tree.add_pci_function("0000:03:00.0", {"0x1e60", "0x2864", {}, {}});
}

void Machine::add_board(const std::string& name, const char* lm73_millidegrees) {
    const auto board = tree.add_board(name, "0x7311");
    // The XADC is always added; the LM73 is added only when a millidegree value is given.
    tree.add_xadc(board, "a0000000.xadc", "0", "24000", "2.5");
    if (lm73_millidegrees) tree.add_iic(board, "a0010000.i2c", "i2c-3", std::string(lm73_millidegrees));
}

// A discovery failure throws rather than returning an error, so a broken fixture stops the test at
// once.
sarn::SystemDevices Machine::discover() const {
    auto devices = sarn::find_system_devices(tree.root());
    if (!devices) throw std::runtime_error("fixture discovery failed: " + devices.error().debug());
    return std::move(*devices);
}

void BurnScript::note(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
}

std::vector<std::string> BurnScript::seen() {
    std::lock_guard lock(mutex);
    return events;
}

zelk_burn::Platform platform(const Machine& machine, BurnScript& script,
                             std::function<sarn::Result<std::unique_ptr<zelk_burn::Controller>>()> open_controller) {
    return zelk_burn::Platform{
        .find_devices = [root = machine.tree.root()] { return sarn::find_system_devices(root); },
        .open_controller = std::move(open_controller),
        .start_burn = scripted_burn(script),
    };
}

int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // _exit passes the body's result as the exit code and skips the parent's exit handlers in the
    // child.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

class ScriptedBurn final : public zelk_burn::Burn {
public:
    ScriptedBurn(BurnScript& script, common::JoinHandle<void> thread, std::shared_ptr<dornel::StopToken> token)
        : script_(script), thread_(std::move(thread)), token_(std::move(token)) {}
    // The scripted results are returned in order, then an empty optional on every later check.
    sarn::Result<std::optional<uint64_t>> check() override {
        script_.note("check");
        if (next_ < script_.checks.size()) return script_.checks[next_++];
        return std::optional<uint64_t>();
    }
    sarn::Result<void> stop() override {
        // "stop" is recorded only if the token was already stopped; otherwise "stop while running"
        // is recorded. The join makes "thread end" come before stop returns.
        script_.note(token_->is_stopped() ? "stop" : "stop while running");
        if (thread_) thread_->join();
        // Resetting the handle means a later stop does not join again.
        thread_.reset();
        return script_.stop_result;
    }

private:
    BurnScript& script_;
    std::optional<common::JoinHandle<void>> thread_;
    std::shared_ptr<dornel::StopToken> token_;
    size_t next_ = 0;
};

}  // namespace

zelk_burn::StartBurn scripted_burn(BurnScript& script) {
    // The thread is spawned before start_error is checked, so a failed start still leaves it
    // running until the token stops.
    return
        [&script](const sarn::BurnOptions&, common::ThreadScope& scope,
                  const std::shared_ptr<dornel::StopToken>& token) -> sarn::Result<std::unique_ptr<zelk_burn::Burn>> {
            script.note("start");
            // The thread holds its own copy of the token pointer, so the token outlives the
            // returned burn.
            auto thread = scope.spawn([&script, token] {
                while (!token->is_stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // on_thread_end runs on the burn thread after the token has stopped and before
                // "thread end" is recorded.
                if (script.on_thread_end) script.on_thread_end();
                script.note("thread end");
            });
            // Like the real runner: a failed start leaves its threads running until the owner stops the token.
            if (script.start_error) return sarn::fail(*script.start_error);
            return std::make_unique<ScriptedBurn>(script, std::move(thread), token);
        };
}

}  // namespace test_support
