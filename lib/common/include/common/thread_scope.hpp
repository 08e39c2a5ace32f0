#pragma once
// Scoped threads: none outlives the scope that started it. A body that ends by an exception
// is a panic: its join reports it, and an unjoined one fails the scope's owner.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace common {

struct Panic {
    std::string message;
};

class ScopePanic : public std::runtime_error {
public:
    explicit ScopePanic(const std::string& what) : std::runtime_error(what) {}
};

namespace detail {

struct ThreadState {
    std::thread thread;  // empty for a detached thread, which signals `done` instead
    std::atomic<bool> finished{false};
    std::optional<Panic> panic;
    bool joined = false;
    std::mutex join_mutex;
    std::condition_variable done;

    void finish() {
        std::lock_guard lock(join_mutex);
        finished.store(true, std::memory_order_release);
        done.notify_all();
    }
    void join() {
        std::unique_lock lock(join_mutex);
        if (thread.joinable()) {
            lock.unlock();
            thread.join();
            return;
        }
        done.wait(lock, [this] { return finished.load(std::memory_order_acquire); });
    }
};

template <typename T>
struct TypedState : ThreadState {
    std::optional<T> value;
};
template <>
struct TypedState<void> : ThreadState {};

inline std::string panic_message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Runs body on `state`, keeping its value or its panic.
template <typename T, typename F>
void run_body(TypedState<T>& state, F& body) {
    try {
        if constexpr (std::is_void_v<T>)
            body();
        else
            state.value.emplace(body());
    } catch (...) {
        state.panic = Panic{panic_message(std::current_exception())};
    }
    state.finish();
}

}  // namespace detail

template <typename T>
class JoinHandle {
public:
    explicit JoinHandle(std::shared_ptr<detail::TypedState<T>> state) : state_(std::move(state)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    bool is_finished() const { return state_->finished.load(std::memory_order_acquire); }

    std::expected<T, Panic> join() {
        state_->join();
        state_->joined = true;
        if (state_->panic) return std::unexpected(*state_->panic);
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(*state_->value);
    }

private:
    std::shared_ptr<detail::TypedState<T>> state_;
};

class ThreadScope {
public:
    ThreadScope() = default;
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

    template <typename F>
    auto spawn(F&& body) -> JoinHandle<std::invoke_result_t<F>> {
        using T = std::invoke_result_t<F>;
        auto state = std::make_shared<detail::TypedState<T>>();
        state->thread =
            std::thread([state, body = std::forward<F>(body)]() mutable { detail::run_body(*state, body); });
        std::lock_guard lock(mutex_);
        threads_.push_back(state);
        return JoinHandle<T>(std::move(state));
    }

    // Joins every thread; true when one that nobody joined had panicked.
    bool join_all() {
        std::vector<std::shared_ptr<detail::ThreadState>> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        bool unjoined_panic = false;
        for (auto& t : threads) {
            t->join();
            if (t->panic && !t->joined) unjoined_panic = true;
        }
        return unjoined_panic;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<detail::ThreadState>> threads_;
};

// A thread outside any scope; dropping its handle without joining leaves it running.
template <typename F>
auto spawn_detached(F&& body) -> JoinHandle<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto state = std::make_shared<detail::TypedState<T>>();
    std::thread([state, body = std::forward<F>(body)]() mutable { detail::run_body(*state, body); }).detach();
    return JoinHandle<T>(std::move(state));
}

// Runs body(scope) and joins every thread it started before returning; throws ScopePanic when
// a thread that was never joined ended by an exception.
template <typename F>
auto thread_scope(F&& body) -> std::invoke_result_t<F, ThreadScope&> {
    using R = std::invoke_result_t<F, ThreadScope&>;
    ThreadScope scope;
    auto finish = [&] {
        if (scope.join_all()) throw ScopePanic("a scoped thread panicked");
    };
    if constexpr (std::is_void_v<R>) {
        try {
            body(scope);
        } catch (...) {
            scope.join_all();
            throw;
        }
        finish();
    } else {
        std::optional<R> result;
        try {
            result.emplace(body(scope));
        } catch (...) {
            scope.join_all();
            throw;
        }
        finish();
        return std::move(*result);
    }
}

}  // namespace common
