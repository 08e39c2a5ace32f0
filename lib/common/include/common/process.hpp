#pragma once
// Outside programs: started with posix_spawnp, every descriptor but the three standard ones
// closed in the child, output discarded, inherited or piped. A child that is killed or dropped
// before it was reaped is reaped later without blocking, so no zombies gather.

#include "common/io_error.hpp"
#include "common/unique_fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace common {

// A waitpid status.
class ExitStatus {
public:
    explicit ExitStatus(int wait_status) : status_(wait_status) {}
    // Exited with 0.
    bool success() const;
    // The exit code; none when a signal ended the process.
    std::optional<int> code() const;
    std::optional<int> signal() const;
    // "exit status: 1", "signal: 9 (SIGKILL)"
    std::string display() const;
    // "ExitStatus(unix_wait_status(256))"
    std::string debug() const;
    int raw() const { return status_; }
    bool operator==(const ExitStatus&) const = default;

private:
    int status_;
};

enum class Stdio { Inherit, Null, Pipe };

class Child {
public:
    // Found through PATH; standard input inherited; every other descriptor closed in the child;
    // SIGPIPE back to its default and no signal blocked in the child. Each start first reaps
    // the children killed or dropped earlier that have ended since.
    static std::expected<Child, IoError> spawn(const std::string& program, const std::vector<std::string>& args,
                                               Stdio out, Stdio err);
    // The same with standard input inherited or the null device (a pipe is refused).
    static std::expected<Child, IoError> spawn(const std::string& program, const std::vector<std::string>& args,
                                               Stdio in, Stdio out, Stdio err);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Does not kill; a child not yet reaped is left to reap_exited_children.
    ~Child();

    pid_t id() const { return pid_; }
    // Non-blocking; once reaped, the same status every time.
    std::expected<std::optional<ExitStatus>, IoError> try_wait();
    std::expected<ExitStatus, IoError> wait();
    // SIGKILL and one non-blocking reap; a child that has not ended by then is reaped later.
    // A child already reaped is refused: its process id may belong to another process now.
    std::expected<void, IoError> kill();

    // The parent's non-blocking read ends; -1 unless Stdio::Pipe.
    int stdout_fd() const { return out_.get(); }
    int stderr_fd() const { return err_.get(); }

private:
    Child(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
    void release();

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    UniqueFd out_;
    UniqueFd err_;
};

// Reaps, without blocking, the children that were killed or dropped unreaped and have ended
// since. Returns how many are still waited for.
size_t reap_exited_children();

// The last `limit` bytes a pipe delivered, read without blocking. The kept text starts at a
// UTF-8 character boundary when the cut fell inside a character.
class OutputTail {
public:
    explicit OutputTail(size_t limit) : limit_(limit) {}
    // Reads what the pipe holds now, at most about `max_bytes` in this call (a child that
    // writes without pause must not keep its reader here). True once the writer side is closed.
    std::expected<bool, IoError> drain(int fd, size_t max_bytes = SIZE_MAX);
    const std::string& bytes() const { return bytes_; }
    // Everything the pipe delivered, kept or not.
    size_t total() const { return total_; }

private:
    void keep(const char* data, size_t n);
    size_t limit_;
    size_t total_ = 0;
    std::string bytes_;
};

}  // namespace common
