#pragma once
// A process's state as /proc/<pid>/stat shows it.

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace test_helpers {

struct ProcStat {
    std::string name;  // the command name between the parentheses
    char state;        // 'R', 'S', 'D', 'T', 'Z' for a zombie, ...
    pid_t parent;
    long threads;
};

// nullopt once the process is gone (reaped, or never was).
inline std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The name in parentheses may hold spaces and parentheses itself: the fields follow the last ')'.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcStat st{};
    st.name = line.substr(open + 1, close - open - 1);
    fields >> st.state >> st.parent;
    // pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime, stime,
    // cutime, cstime, priority, nice: then num_threads.
    std::string skipped;
    for (int i = 0; i < 15; ++i) fields >> skipped;
    fields >> st.threads;
    if (!fields) return std::nullopt;
    return st;
}

// The state letter; 0 once the process is gone.
inline char process_state(pid_t pid) {
    const auto st = proc_stat(pid);
    return st ? st->state : 0;
}

// Alive and not a zombie.
inline bool process_running(pid_t pid) {
    const char s = process_state(pid);
    return s != 0 && s != 'Z';
}

// A size field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS", ...); -1 when there is none.
inline long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

}  // namespace test_helpers
