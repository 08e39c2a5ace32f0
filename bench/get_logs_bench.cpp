// Peak memory and time of "/get_logs" against the size of the log it returns. Each log is
// written with lines like the service's own; sizes grow so that each run sets a new peak.
// Usage: get_logs_bench [largest size in MB, default 100]

#include "fake_kernel.hpp"
#include "service.hpp"
#include "sysfs_fixture.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// Resident bytes now, and the process's high-water mark.
double resident_now() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}
double resident_peak() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void write_log(const std::filesystem::path& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    size_t written = 0;
    for (size_t i = 0; written < bytes; ++i) {
        const std::string line = fmt::format(
            R"({{"timestamp":"2026-01-01T00:{:02}:{:02}.{:06}Z","level":"DEBUG","fields":{{"message":"Got request for /get_burn_values from 127.0.0.1:{}"}},"target":"vorn_dut"}})"
            "\n",
            i / 60'000'000 % 60, i / 1'000'000 % 60, i % 1'000'000, 40000 + i % 20000);
        out << line;
        written += line.size();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    fixtures::SysfsTree tree;
    fake_kernel::FakeKernel fk;
    fk.load({{"kind", "kmsg"}, {"path", "/dev/kmsg"}, {"records", {"6,1,5,-;Linux version 6.1\n"}}});
    const auto log = tree.root() / "vorn-server.log";
    vorn::Service service(vorn::Environment{tree.root(), log.native(), "/nonexistent"});
    std::vector<size_t> sizes;
    for (size_t mb : {1, 10, 25, 50, 100, 200, 400})
        if (mb < largest) sizes.push_back(mb);
    sizes.push_back(largest);
    std::printf("%10s %10s %14s %12s %10s\n", "log MiB", "reply MiB", "peak RSS MiB", "peak/reply", "seconds");
    for (size_t mb : sizes) {
        write_log(log, mb * 1024 * 1024);
        const double before = resident_now();
        const auto start = std::chrono::steady_clock::now();
        const auto reply = service.handle_request({"/get_logs", "127.0.0.1:1"});
        // Read out whole, as a connection would send it.
        const std::string body = vorn::whole_body(reply);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double peak = resident_peak() - before;
        if (reply.status != 200 || body.find(R"("status":"success")") == std::string::npos) {
            std::fprintf(stderr, "unexpected reply: %.200s\n", body.c_str());
            return 1;
        }
        const double size = static_cast<double>(body.size());
        std::printf("%10.1f %10.1f %14.1f %12.2f %10.3f\n", mib(static_cast<double>(std::filesystem::file_size(log))),
                    mib(size), mib(peak), peak / size, seconds);
    }
    return 0;
}
