#pragma once
// Black-box runs of the real programs: the test process moves into private mount and network
// namespaces where the fixed paths (/sys/bus, /sys/class/net, /tmp, /dev) hold fixtures, then
// starts the program under test there with the fake kernel preloaded.

#include "sysfs_fixture.hpp"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// Enters fresh namespaces (once per process). Returns why it cannot, or nothing on success.
std::optional<std::string> enter();

// The sysfs tree at the real paths inside the namespace.
fixtures::SysfsTree& sysfs();

// A directory first on PATH of the programs started below; put stand-in programs there.
const std::filesystem::path& bin_dir();
// Writes an executable shell script into bin_dir().
void add_program(const std::string& name, const std::string& script);

// A running program under test; killed and reaped when dropped.
class Process {
public:
    // Standard output and error go to a file that output() reads; standard error goes to
    // `err_fd` instead when one is given (a pipe the test holds).
    Process(const std::string& path, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int err_fd = -1);
    Process(Process&&) = delete;
    ~Process();
    pid_t pid() const { return pid_; }
    // Waits at most `seconds` for the exit status (as from waitpid); none if still running.
    std::optional<int> wait_for(double seconds);
    std::string output() const;  // what it wrote to the file so far

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

// A child process as /proc shows it.
struct ChildProcess {
    pid_t pid;
    std::string name;  // its command name, as /proc/<pid>/stat gives it
    char state;        // 'R', 'S', 'Z' for a zombie, ...
};
// The processes whose parent is `parent`.
std::vector<ChildProcess> children_of(pid_t parent);

// The environment that preloads the fake kernel with this description.
std::map<std::string, std::string> fake_kernel_env(const std::string& description_json,
                                                   const std::string& fake_kernel_lib,
                                                   const std::string& preload_prefix);

}  // namespace sandbox
