#pragma once
// The logging facade: libraries emit records, programs install the output.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace common::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Upper-case name: "ERROR", "WARN", ...
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const char* file;
    unsigned line;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    // Waits a moment for what was accepted to reach its destination.
    virtual void flush() {}
    // A program's last words: a sink with a console on `fd` takes no more records for it and
    // writes `text` there as is, after the lines it holds, waiting up to a second. False when it
    // has no console on `fd`.
    virtual bool last_words(int /*fd*/, std::string_view /*text*/) { return false; }
};

// The process-wide output; records are dropped while none is installed. The installed sink
// lives until the process ends, so that a thread or a static destructor may log during exit;
// what it holds is flushed at exit, after the statics constructed in main are destroyed.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();
// Flushes the installed sink, if any.
void flush();
// The program's last words on `fd` (standard error) before it exits: after every log line
// queued for that console, and none after them. Without an installed console on `fd`, written
// directly once the installed sink is flushed.
void last_words(int fd, std::string_view text);

// Records above this level are not even formatted. 0 means off (the default).
void set_max_level(int level);
inline void set_max_level(Level level) { set_max_level(static_cast<int>(level)); }
int max_level();

namespace detail {
extern std::atomic<int> g_max_level;
void emit(Level level, std::string_view target, std::string message, const char* file, unsigned line);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Test output: while alive it is the installed sink (at level trace) and keeps every record;
// the previous sink and level come back when it is destroyed.
class Capture {
public:
    struct Entry {
        Level level;
        std::string target;
        std::string message;
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Entry> entries() const;
    // Messages of one level (and, when given, one target), in order.
    std::vector<std::string> messages(Level level, std::string_view target = {}) const;
    void clear();

private:
    struct Store;
    std::shared_ptr<Store> store_;
    std::shared_ptr<Sink> previous_;
    int previous_level_ = 0;
};

}  // namespace common::log

#define ZLOG_AT(level, target, ...)                                                                     \
    do {                                                                                                \
        if (::common::log::enabled(level))                                                              \
            ::common::log::detail::emit(level, target, ::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
    } while (0)
#define ZLOG_ERROR(target, ...) ZLOG_AT(::common::log::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG_AT(::common::log::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG_AT(::common::log::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG_AT(::common::log::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG_AT(::common::log::Level::Trace, target, __VA_ARGS__)
