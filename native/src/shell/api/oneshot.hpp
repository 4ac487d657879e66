#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corlune::shell {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotReceiver;

// The sending end of a one-shot channel. Move-only; dropping it unsent
// closes the channel.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Sends the value. Gives it back when the receiver is gone (or the sender
  // was already used); nothing on success.
  std::optional<T> send(T value) {
    if (!state_) return std::optional<T>(std::move(value));
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return std::optional<T>(std::move(value));
    state->value.emplace(std::move(value));
    state->cv.notify_all();
    return std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot_channel();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving end. recv() waits for the value; nothing means the sender was
// dropped unsent (the channel is closed).
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
    return take(lock);
  }

  // As recv(), but gives up after `timeout`; `timed_out` tells the two
  // empty outcomes apart.
  std::optional<T> recv_for(std::chrono::milliseconds timeout, bool* timed_out = nullptr) {
    std::unique_lock lock(state_->mutex);
    bool ready = state_->cv.wait_for(
        lock, timeout, [&] { return state_->value.has_value() || state_->sender_gone; });
    if (timed_out) *timed_out = !ready;
    if (!ready) return std::nullopt;
    return take(lock);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot_channel();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot_channel() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace corlune::shell
