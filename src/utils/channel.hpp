#pragma once
// A bounded multi-producer, single-consumer channel whose waits can be cut short by a std::stop_token.
//
// - A full channel makes its sender wait (back-pressure); nothing is dropped.
// - The channel closes for the receiver when the last `Sender` is destroyed or reset; items already queued
//   are still delivered first.
// - When the `Receiver` is destroyed or closed, every pending and later send fails with `Closed`.
// - A stop request only wakes waiters (it never runs other work), so a token may be fired under any lock
//   and on any thread, the main thread included.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tervia {

enum class SendStatus { Sent, Closed, Stopped };
enum class RecvStatus { Item, Closed, Stopped, TimedOut };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;  // present exactly when status is Item
};

namespace channel_detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_closed = false;

  // Wakes every waiter; used by stop callbacks and when an end goes away.
  void wake_all() {
    std::lock_guard lock(mutex);
    not_empty.notify_all();
    not_full.notify_all();
  }
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.state_) {}
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the last one to go closes the channel for the receiver.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->not_empty.notify_all();
    }
    state_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

  // Waits for room without a way out other than the receiver going away.
  SendStatus send(T value) { return send(std::move(value), std::stop_token{}); }

  // Waits for room, the receiver going away, or the token firing, whichever comes first. A token that has
  // already fired refuses the item even when there is room.
  SendStatus send(T value, std::stop_token token) {
    if (!state_) return SendStatus::Closed;
    auto& s = *state_;
    std::stop_callback wake(token, [&s] { s.wake_all(); });
    std::unique_lock lock(s.mutex);
    for (;;) {
      if (s.receiver_closed) return SendStatus::Closed;
      // Checked under the lock before taking room: once the token has fired, nothing more gets in.
      if (token.stop_requested()) return SendStatus::Stopped;
      if (s.items.size() < s.capacity) {
        s.items.push_back(std::move(value));
        s.not_empty.notify_one();
        return SendStatus::Sent;
      }
      s.not_full.wait(lock);
    }
  }

  // Places the value only when there is room right now.
  SendStatus try_send(T value) {
    if (!state_) return SendStatus::Closed;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_closed) return SendStatus::Closed;
    if (state_->items.size() >= state_->capacity) return SendStatus::Stopped;
    state_->items.push_back(std::move(value));
    state_->not_empty.notify_one();
    return SendStatus::Sent;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Refuses every later send and wakes senders waiting for room; queued items are discarded.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
      dropped.swap(state_->items);
      state_->not_full.notify_all();
    }
    state_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

  // Waits for an item, the channel closing, or the token firing.
  Received<T> recv(std::stop_token token = {}) { return recv_impl(token, std::nullopt); }

  // The same, also giving up at `deadline`.
  Received<T> recv_until(std::stop_token token, Clock::time_point deadline) { return recv_impl(token, deadline); }

  // An item only when one is queued now; Closed when the channel is closed and empty, TimedOut when empty.
  Received<T> try_recv() {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_, RecvStatus::TimedOut);
  }

 private:
  static Received<T> take_locked(channel_detail::State<T>& s, RecvStatus when_empty) {
    if (!s.items.empty()) {
      Received<T> r{RecvStatus::Item, std::move(s.items.front())};
      s.items.pop_front();
      s.not_full.notify_one();
      return r;
    }
    if (s.senders == 0) return {RecvStatus::Closed, std::nullopt};
    return {when_empty, std::nullopt};
  }

  Received<T> recv_impl(std::stop_token token, std::optional<Clock::time_point> deadline) {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    auto& s = *state_;
    std::stop_callback wake(token, [&s] { s.wake_all(); });
    std::unique_lock lock(s.mutex);
    for (;;) {
      if (!s.items.empty() || s.senders == 0) return take_locked(s, RecvStatus::Closed);
      if (token.stop_requested()) return {RecvStatus::Stopped, std::nullopt};
      if (deadline) {
        if (Clock::now() >= *deadline) return {RecvStatus::TimedOut, std::nullopt};
        s.not_empty.wait_until(lock, *deadline);
      } else {
        s.not_empty.wait(lock);
      }
    }
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  Sender<T> tx(state);
  Receiver<T> rx(std::move(state));
  return {std::move(tx), std::move(rx)};
}

}  // namespace tervia
