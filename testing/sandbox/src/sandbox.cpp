/*
 * Builds the black-box environment. enter() runs its setup once and caches the outcome: private
 * mount and network namespaces, tmpfs over /tmp, /sys/bus and /dev with a few real device nodes
 * bound back, a fresh devpts, loopback up, and fixture directories for sysfs and /sys/class/net.
 * sysfs(), bin_dir() and add_program() use globals that only a successful enter() sets, so it must
 * come first. Process forks the program with bin_dir() first on PATH, its output in a numbered
 * /tmp file, and its own process group, so that killing it reaches what it started.
 */
#include "sandbox.hpp"

#include "testing/poll.hpp"
#include "testing/proc_stat.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

extern char** environ;

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool mount_tmpfs(const char* where) { return ::mount("tmpfs", where, "tmpfs", 0, "mode=0755") == 0; }

bool bind(const fs::path& from, const fs::path& to) {
    // A bind mount needs an existing target, so a missing one is created as an empty file.
    if (!fs::exists(to)) std::ofstream(to).close();
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Loopback in a new network namespace starts down: the flags are read first so that only IFF_UP
// and IFF_RUNNING are added to them.
bool loopback_up() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

// Set only at the end of a successful enter(); sysfs() dereferences g_tree and add_program()
// builds paths from g_bin.
std::unique_ptr<fixtures::SysfsTree> g_tree;
fs::path g_bin;

}  // namespace

std::optional<std::string> enter() {
    // The outer optional says whether enter() has run; the inner one holds the failure text, or
    // nothing on success. Every later call returns the cached outcome, a failure included, so
    // unshare is attempted only once.
    static std::optional<std::optional<std::string>> result;
    if (result) return *result;
    auto fail = [&](std::string why) { return *(result = std::optional<std::string>(std::move(why))); };
    if (::geteuid() != 0) return fail("needs root for private namespaces");
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail(errno_text("unshare"));
    // Making / recursively private keeps the tmpfs and bind mounts below from propagating back to
    // the original mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail(errno_text("make / private"));
    // The build tree may itself live under /tmp: keep hold of it to put it back after /tmp is covered.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    std::optional<fs::path> kept_top;
    int kept_fd = -1;
    if (exe.native().starts_with("/tmp/")) {
        // The path iterator yields "/", "tmp", then the top directory: for /tmp/build/bin/test,
        // kept_top is /tmp/build. The O_PATH descriptor keeps that directory reachable after a
        // tmpfs covers /tmp.
        kept_top = fs::path("/tmp") / *std::next(exe.begin(), 2);
        kept_fd = ::open(kept_top->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (kept_fd < 0) return fail(errno_text("open the build tree"));
    }
    if (!mount_tmpfs("/tmp")) return fail(errno_text("mount tmpfs on /tmp"));
    if (kept_top) {
        fs::create_directories(*kept_top);
        const std::string source = "/proc/self/fd/" + std::to_string(kept_fd);
        // Bound from the descriptor's /proc/self/fd path, with MS_REC, so that mounts below the
        // build tree come back as well.
        const bool bound = ::mount(source.c_str(), kept_top->c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        ::close(kept_fd);
        if (!bound) return fail(errno_text("bind the build tree back"));
    }
    if (!mount_tmpfs("/sys/bus")) return fail(errno_text("mount tmpfs on /sys/bus"));
    // The real nodes the programs need, kept before /dev is covered.
    const fs::path saved = "/tmp/.dev";
    // /tmp/.dev lies on the new tmpfs. The nodes are parked there first because the tmpfs over
    // /dev hides the originals; nodes the host lacks are skipped.
    fs::create_directories(saved);
    for (const char* node : {"null", "zero", "urandom", "random", "tty"})
        if (fs::exists(fs::path("/dev") / node)) {
            std::ofstream(saved / node).close();
            if (!bind(fs::path("/dev") / node, saved / node)) return fail(errno_text("bind /dev node"));
        }
    // /dev becomes a tmpfs holding only the real nodes the programs need; device nodes of the
    // camera are answered by the fake kernel by name.
    if (!mount_tmpfs("/dev")) return fail(errno_text("mount tmpfs on /dev"));
    // Binds the parked nodes back at their usual names on the new /dev.
    for (const char* node : {"null", "zero", "urandom", "random", "tty"})
        if (fs::exists(saved / node) && !bind(saved / node, fs::path("/dev") / node))
            return fail(errno_text("bind back /dev node"));
    fs::create_directories("/dev/pts");
    // newinstance gives the namespace its own pty set; the /dev/ptmx symlink points into it.
    if (::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
        return fail(errno_text("mount devpts"));
    fs::create_symlink("pts/ptmx", "/dev/ptmx");
    if (!loopback_up()) return fail(errno_text("bring up lo"));
    // Created only after /sys/bus has become a tmpfs.
    g_tree = std::make_unique<fixtures::SysfsTree>("/", "sys/bus/.devices");
    fs::create_directories("/sys/bus/pci/devices");
    fs::create_directories("/sys/bus/usb/devices");
    // /sys/class/net takes no new entries: a fixture directory goes over it.
    fs::create_directories("/tmp/.net/eth0");
    std::ofstream("/tmp/.net/eth0/address") << "02:00:00:00:00:01\n";
    // Fixture with one interface, eth0, at a fixed address, bound over /sys/class/net.
    if (::mount("/tmp/.net", "/sys/class/net", nullptr, MS_BIND, nullptr) != 0)
        return fail(errno_text("bind /sys/class/net"));
    g_bin = "/tmp/.bin";
    fs::create_directories(g_bin);
    // Success is cached as an empty inner optional.
    return *(result = std::optional<std::string>());
}

fixtures::SysfsTree& sysfs() { return *g_tree; }
const fs::path& bin_dir() { return g_bin; }

// Before enter() succeeds g_bin is empty, so the script would be written relative to the working
// directory. Owner gets rwx and group r-x.
void add_program(const std::string& name, const std::string& script) {
    const fs::path path = g_bin / name;
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Scans the numeric /proc entries. A process that vanishes between listing and reading is skipped,
// since proc_stat gives nullopt; an iteration error ends the scan with the children found so far.
std::vector<ChildProcess> children_of(pid_t parent) {
    std::vector<ChildProcess> children;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string entry = it->path().filename();
        if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(entry);
        if (const auto st = test_helpers::proc_stat(pid); st && st->parent == parent)
            children.push_back({pid, st->name, st->state});
    }
    return children;
}

std::map<std::string, std::string> fake_kernel_env(const std::string& description, const std::string& lib,
                                                   const std::string& prefix) {
    // Each call gets its own numbered file, so a description still used by a running program is
    // never overwritten.
    static int counter = 0;
    const fs::path file = fs::path("/tmp") / ("fake-kernel-" + std::to_string(++counter) + ".json");
    std::ofstream(file) << description;
    // prefix and lib are joined with no separator added.
    return {{"LD_PRELOAD", prefix + lib}, {"FAKE_KERNEL_CONFIG", file.native()}};
}

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, int err_fd) {
    static int counter = 0;
    log_ = fs::path("/tmp") / ("process-" + std::to_string(++counter) + ".out");
    std::vector<std::string> envs;
    // Inherited variables are dropped when env overrides them or when they are PATH. PATH is then
    // rebuilt with the bin directory first, and env's entries go last: PATH=/usr/bin becomes
    // PATH=/tmp/.bin:/usr/bin.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (env.contains(key) || key == "PATH") continue;
        envs.push_back(entry);
    }
    const char* path_env = std::getenv("PATH");
    envs.push_back("PATH=" + g_bin.native() + ":" + (path_env ? path_env : "/usr/bin:/bin"));
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // execve takes char*, hence the casts; the pointers stay valid because path, args and envs
    // outlive the fork.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // In the child: the log becomes stdout, and stderr too unless err_fd is given.
        // setpgid(0,0) makes the child leader of its own group for the kill(-pid) calls, and 127
        // reports a failed exec. The log is created by the child, so output() can find it missing
        // or empty at first.
        int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err_fd >= 0 ? err_fd : out, 2);
        ::setpgid(0, 0);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

// pid_ is -1 after a failed fork or after wait_for reaped the child. Until the child has called
// setpgid there is no group -pid_ to signal, so the direct kill also covers that window.
Process::~Process() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);  // the program and whatever it started
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
}

// Polls waitpid with WNOHANG every 20 ms. Once the child has ended, the rest of its group is
// killed and pid_ cleared so that the destructor waits for nothing. The status is raw, to be read
// with WIFEXITED and similar macros.
std::optional<int> Process::wait_for(double seconds) {
    int status = 0;
    const bool ended = test_helpers::poll_until(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
        std::chrono::milliseconds(20));
    if (!ended) return std::nullopt;
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return status;
}

// Everything in the log file at this moment; empty if it does not exist yet.
std::string Process::output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace sandbox
