#pragma once
// Child processes of outside programs: started with posix_spawnp, every other descriptor
// closed in the child; killed children are reaped later without blocking.

#include "common/io_error.hpp"

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace common {

// A waitpid status.
class ExitStatus {
public:
    explicit ExitStatus(int wait_status) : status_(wait_status) {}
    bool success() const;
    // The exit code; none when a signal ended the process.
    std::optional<int> code() const;
    // "exit status: 1", "signal: 9 (SIGKILL)"
    std::string display() const;
    // "ExitStatus(unix_wait_status(256))"
    std::string debug() const;
    int raw() const { return status_; }

private:
    int status_;
};

enum class Stdio { Inherit, Null, Pipe };

class Child {
public:
    // Searches PATH; standard input is inherited.
    static std::expected<Child, IoError> spawn(const std::string& program, const std::vector<std::string>& args,
                                               Stdio out, Stdio err);
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t id() const { return pid_; }
    // Non-blocking.
    std::expected<std::optional<ExitStatus>, IoError> try_wait();
    std::expected<ExitStatus, IoError> wait();
    // SIGKILL; the process is reaped later without blocking the caller.
    std::expected<void, IoError> kill();
    // -1 unless the stream was Stdio::Pipe.
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }

private:
    Child(pid_t pid, int out, int err) : pid_(pid), stdout_fd_(out), stderr_fd_(err) {}
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
};

}  // namespace common
