// A program that exits while code can still log, for the exit tests of the log outputs:
//   log-exit-child static|thread fatal|plain LOG_FILE
// "static": an object constructed before the outputs, as vorn-dut's service is, logs from its
// destructor. "thread": a thread logs every 200 µs until the process is gone. "fatal" ends as
// vorn-dut's fatal path does (last words on standard error, status 101), "plain" with exit(3).

#include "common/log.hpp"
#include "common/log_outputs.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { ZLOG_ERROR("child", "Failed to stop Camera stream: destroyed at exit"); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1], end = argv[2];
    if (mode == "static") static LogsWhenDestroyed logs_at_exit;
    auto file = common::log::open_log_file(argv[3]);
    if (!file) return 2;
    common::log::install_outputs(
        common::log::console_output(STDERR_FILENO, common::log::filter_from_env(common::log::LevelFilter::Info)),
        std::make_shared<common::log::JsonLinesSink>(std::move(*file)));
    if (mode == "thread") {
        std::thread([] {
            // Long lines fill a console pipe nobody reads within a few milliseconds.
            const std::string padding(1000, 'x');
            for (long i = 0;; ++i) {
                ZLOG_WARN("child", "tick {} {}", i, padding);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ZLOG_WARN("child", "before exit");
    if (end == "fatal") {
        common::log::last_words(STDERR_FILENO, "The server socket closed unexpectedly\n");
        std::exit(101);
    }
    std::exit(3);
}
