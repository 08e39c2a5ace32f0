/*
 * Starts child programs with posix_spawn, points each of their standard streams at the parent's
 * own stream, /dev/null or a non-blocking pipe, and reports how they ended from the raw wait
 * status. A Child owns its pid until it has a status. Dropping or reassigning a Child whose
 * process still runs puts the pid on a process-wide pending list. Each later spawn first reaps
 * from that list without blocking, so dropped children do not stay zombies. OutputTail keeps only
 * the newest bytes read from such a pipe, up to its limit, while still counting every byte.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>

// Passed to posix_spawnp so the child gets the parent's environment.
extern char** environ;

namespace common {

// A death by signal gives an empty code, which never compares equal to 0, so only a normal exit
// with code 0 succeeds.
bool ExitStatus::success() const { return code() == 0; }

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(status_)) return WTERMSIG(status_);
    return std::nullopt;
}

// For example, a child killed by signal 9 shows as "signal: 9 (SIGKILL)" with glibc's abbreviation
// table.
std::string ExitStatus::display() const {
    if (auto c = code()) return fmt::format("exit status: {}", *c);
    if (auto s = signal()) {
        const char* abbrev = sigabbrev_np(*s);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", *s, abbrev) : fmt::format("signal: {}", *s);
        if (WCOREDUMP(status_)) text += " (core dumped)";
        return text;
    }
    // Reached for a status that is neither an exit nor a signal death, such as a stopped child;
    // shown in decimal and hex.
    return fmt::format("unrecognised wait status: {} {:#x}", status_, status_);
}

std::string ExitStatus::debug() const { return fmt::format("ExitStatus(unix_wait_status({}))", status_); }

namespace {

// Children dropped or killed before they could be reaped; only ever waited for without blocking.
struct PendingReaps {
    std::mutex mutex;
    std::vector<pid_t> pids;
};

PendingReaps& pending_reaps() {
    // Never destroyed: children may still be dropped by other exit handlers.
    static auto* pending = new PendingReaps;
    return *pending;
}

// The wait status, none while the child runs.
std::expected<std::optional<int>, IoError> wait_nohang(pid_t pid) {
    // Retries only EINTR. A zero result means the child still runs, and any other error, such as
    // ECHILD for a pid that is not ours or was already reaped, is returned.
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r == 0) return std::nullopt;
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
}

// A posix_spawn argument object, destroyed with its scope.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { Init(&value_); }
    ~SpawnObject() { Destroy(&value_); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    T* get() { return &value_; }

private:
    T value_;
};

using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

struct PipeEnds {
    UniqueFd read;   // the parent's
    UniqueFd write;  // the child's, closed in the parent once it is started
};

// Sets up one output stream of the child.
std::expected<PipeEnds, IoError> route_output(Stdio how, int target, SpawnActions& actions) {
    // Inherit adds no action, so the child keeps the parent's descriptor; neither Inherit nor Null
    // gives a pipe end to the parent.
    if (how == Stdio::Inherit) return PipeEnds{};
    if (how == Stdio::Null) {
        if (int rc = posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0))
            return std::unexpected(IoError::from_errno(rc));
        return PipeEnds{};
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
    // Owned at once, so both ends are closed on any error return below.
    PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
    // dup2 clears close-on-exec on the child's copy; the originals go with the closefrom.
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), fds[1], target))
        return std::unexpected(IoError::from_errno(rc));
    // Only the parent's read end is non-blocking, which lets OutputTail::drain stop with false on
    // EAGAIN instead of waiting for the child.
    if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return std::unexpected(IoError::last());
    return ends;
}

// The child starts with no blocked signals and with SIGPIPE back at its default action, because an
// ignored disposition, such as the one console_output sets, survives exec.
std::expected<void, IoError> prepare_signals(SpawnAttributes& attr) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int rc = posix_spawnattr_setsigmask(attr.get(), &none)) return std::unexpected(IoError::from_errno(rc));
    if (int rc = posix_spawnattr_setsigdefault(attr.get(), &defaults)) return std::unexpected(IoError::from_errno(rc));
    if (int rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
        return std::unexpected(IoError::from_errno(rc));
    return {};
}

}  // namespace

std::expected<Child, IoError> Child::spawn(const std::string& program, const std::vector<std::string>& args, Stdio out,
                                           Stdio err) {
    // The same spawn with stdin inherited.
    return spawn(program, args, Stdio::Inherit, out, err);
}

std::expected<Child, IoError> Child::spawn(const std::string& program, const std::vector<std::string>& args, Stdio in,
                                           Stdio out, Stdio err) {
    // Clears ended children from the pending list before adding a new one.
    reap_exited_children();
    SpawnActions actions;
    // A pipe into the child's stdin is not offered and is refused before any action is set up.
    if (in == Stdio::Pipe) return std::unexpected(IoError::from_errno(EINVAL));
    if (in == Stdio::Null) {
        if (int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0))
            return std::unexpected(IoError::from_errno(rc));
    }
    auto out_pipe = route_output(out, STDOUT_FILENO, actions);
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = route_output(err, STDERR_FILENO, actions);
    if (!err_pipe) return std::unexpected(err_pipe.error());
    // The service's sockets have no close-on-exec: nothing but the standard streams may pass.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1))
        return std::unexpected(IoError::from_errno(rc));
    SpawnAttributes attr;
    if (auto r = prepare_signals(attr); !r) return std::unexpected(r.error());

    // The pointers point into program and args, which outlive the call; posix_spawnp does not
    // write through them despite the char* type.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The spawn error comes back as the return code, not in errno.
    if (int rc = posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ))
        return std::unexpected(IoError::from_errno(rc));
    // Only the read ends leave. The write ends close with out_pipe and err_pipe at return, so the
    // parent's reads see end of file once the child side closes its copies.
    return Child(pid, std::move(out_pipe->read), std::move(err_pipe->read));
}

// The moved-from object gets pid -1, so its release does nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Hands any child still owned here to release before taking the other's.
        release();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() { release(); }

// Does nothing for a Child without a pid or with a status. Otherwise a non-blocking wait reaps a
// child that has already ended. A child still running goes on the pending list, and one the wait
// fails on is forgotten. In every case the pid is cleared.
void Child::release() {
    if (pid_ <= 0 || status_) return;
    auto reaped = wait_nohang(pid_);
    if (reaped && !*reaped) {
        auto& pending = pending_reaps();
        std::lock_guard lock(pending.mutex);
        pending.pids.push_back(pid_);
    }
    pid_ = -1;
}

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
    // The status is kept because a reaped pid cannot be waited for again.
    if (status_) return status_;
    auto reaped = wait_nohang(pid_);
    if (!reaped) return std::unexpected(reaped.error());
    if (*reaped) status_.emplace(**reaped);
    return status_;
}

std::expected<ExitStatus, IoError> Child::wait() {
    // Without a status, blocks until the child ends, retrying EINTR.
    if (status_) return *status_;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) {
            status_.emplace(status);
            return *status_;
        }
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
}

std::expected<void, IoError> Child::kill() {
    // Once reaped, the pid may already belong to another process.
    if (status_)
        return std::unexpected(
            IoError::custom(ErrorKind::InvalidInput, "invalid argument: can't kill an exited process"));
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(IoError::last());
    // Usually still running this instant; then it is reaped when dropped or later.
    if (auto reaped = wait_nohang(pid_); reaped && *reaped) status_.emplace(**reaped);
    return {};
}

// Drops pids that have ended or that waitpid rejects, and returns how many are still running.
size_t reap_exited_children() {
    auto& pending = pending_reaps();
    std::lock_guard lock(pending.mutex);
    std::erase_if(pending.pids, [](pid_t pid) {
        auto reaped = wait_nohang(pid);
        return !reaped || *reaped;  // ended, or no longer ours to wait for
    });
    return pending.pids.size();
}

// Reads in 16 KiB chunks while fewer than max_bytes are taken, so one call can take up to one
// chunk more than max_bytes. It returns true at end of file, and false when the pipe is empty for
// now or the budget is used; a max_bytes of 0 reads nothing.
std::expected<bool, IoError> OutputTail::drain(int fd, size_t max_bytes) {
    char buffer[16384];
    size_t taken = 0;
    while (taken < max_bytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            keep(buffer, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return false;
        return std::unexpected(IoError::last());
    }
    return false;
}

// total_ counts every byte, even those cut off. With limit 4, the bytes "a", C3 A9 and "bcd" make
// 6, so cut starts at 2, which lands on continuation byte A9. It moves to 3, keeping "bcd"; at
// most three such bytes follow a lead.
void OutputTail::keep(const char* data, size_t n) {
    total_ += n;
    bytes_.append(data, n);
    if (bytes_.size() <= limit_) return;
    size_t cut = bytes_.size() - limit_;
    // Never start inside a character: skip the continuation bytes of one cut in two.
    for (int i = 0; i < 3 && cut < bytes_.size() && (static_cast<uint8_t>(bytes_[cut]) & 0xC0) == 0x80; ++i) ++cut;
    bytes_.erase(0, cut);
}

}  // namespace common
