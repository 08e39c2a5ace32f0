#pragma once
// An unbounded first-in first-out channel with one sender and one receiver; each end learns
// when the other is gone.

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace common {

enum class TryRecvError { Empty, Disconnected };

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    // The end that is replaced goes away, as if dropped.
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { close(); }
    // Fails with "sending on a closed channel" once the receiver is gone.
    std::expected<void, std::string> send(T value) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return std::unexpected(std::string("sending on a closed channel"));
        state_->queue.push_back(std::move(value));
        return {};
    }

private:
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    // The end that is replaced goes away, as if dropped.
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }
    // Values sent before the sender went are still handed out, in order.
    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        return std::unexpected(state_->sender_alive ? TryRecvError::Empty : TryRecvError::Disconnected);
    }

private:
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace common
