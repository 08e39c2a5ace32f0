/*
 * Holds the process-wide log sink and level, forwards records to the sink, and offers Capture,
 * which redirects records into memory for tests and restores the earlier sink and level when it
 * ends. The sink lives in an atomic shared_ptr, so set_sink may race with emit, and a replaced
 * sink stays alive until every writer that loaded it has finished.
 */
#include "common/log.hpp"

#include "common/write_all.hpp"

namespace common::log {

namespace {
// Never destroyed: code that logs may still run while the process exits (a static destructor,
// a thread left running by exit()).
std::atomic<std::shared_ptr<Sink>>& global_sink() {
    static auto* instance = new std::atomic<std::shared_ptr<Sink>>;
    return *instance;
}

// Constructed before main, so destroyed after the statics main constructs (and their lines).
struct FlushAtExit {
    ~FlushAtExit() { flush(); }
} flush_at_exit;
}  // namespace

namespace detail {
std::atomic<int> g_max_level{0};

void emit(Level level, std::string_view target, std::string message, const char* file, unsigned line) {
    // Loading once gives a local owner, so the sink cannot be freed during write even if set_sink
    // replaces it meanwhile.
    auto out = global_sink().load(std::memory_order_acquire);
    // With no sink set, records are silently dropped.
    if (!out) return;
    out->write(Record{level, target, message, file, line});
}
}  // namespace detail

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only for a value outside the named enumerators.
    return "TRACE";
}

void set_sink(std::shared_ptr<Sink> out) { global_sink().store(std::move(out), std::memory_order_release); }
std::shared_ptr<Sink> sink() { return global_sink().load(std::memory_order_acquire); }
void flush() {
    if (auto out = sink()) out->flush();
}
void last_words(int fd, std::string_view text) {
    const auto out = sink();
    // The sink may take the text itself; otherwise its pending output is flushed first so the text
    // follows earlier lines, and a failure of the direct write is ignored.
    if (out && out->last_words(fd, text)) return;
    if (out) out->flush();
    [[maybe_unused]] auto written = write_all(fd, text);
}
void set_max_level(int level) { detail::g_max_level.store(level, std::memory_order_relaxed); }
int max_level() { return detail::g_max_level.load(std::memory_order_relaxed); }

struct Capture::Store : Sink {
    mutable std::mutex mutex;
    std::vector<Entry> entries;
    void write(const Record& record) override {
        std::lock_guard lock(mutex);
        // Owned copies, so an entry outlives the record's text.
        entries.push_back(Entry{record.level, std::string(record.target), std::string(record.message)});
    }
};

// The previous sink and level are saved here and put back by the destructor, so overlapping
// captures must end in the reverse order of their start.
Capture::Capture() : store_(std::make_shared<Store>()), previous_(sink()), previous_level_(max_level()) {
    set_sink(store_);
    set_max_level(Level::Trace);
}

Capture::~Capture() {
    set_sink(std::move(previous_));
    set_max_level(previous_level_);
}

std::vector<Capture::Entry> Capture::entries() const {
    std::lock_guard lock(store_->mutex);
    return store_->entries;
}

std::vector<std::string> Capture::messages(Level level, std::string_view target) const {
    std::lock_guard lock(store_->mutex);
    std::vector<std::string> out;
    for (const auto& e : store_->entries)
        if (e.level == level && (target.empty() || e.target == target)) out.push_back(e.message);
    return out;
}

void Capture::clear() {
    std::lock_guard lock(store_->mutex);
    store_->entries.clear();
}

}  // namespace common::log
