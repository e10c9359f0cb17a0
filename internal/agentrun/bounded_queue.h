// A bounded, closable queue for many producers and many consumers. Producers
// never block (TryPush drops when full); consumers wait in Pop until an
// element arrives or the queue is closed. After Close the elements already
// buffered are still handed out, then Pop reports the end. The ring is sized
// once at construction, so pushing allocates nothing beyond moving T.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"

namespace orv::agentrun {

template <class T>
class BoundedQueue {
 public:
  enum class PopStatus { kItem, kClosed, kCancelled, kTimedOut };

  explicit BoundedQueue(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds v unless the queue is full or closed; never waits. Returns whether
  // v was taken (a refused v is dropped).
  bool TryPush(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || count_ == ring_.size()) return false;
      ring_[(head_ + count_) % ring_.size()].emplace(std::move(v));
      ++count_;
      if (notify_) notify_();
    }
    cv_.notify_one();
    return true;
  }

  // Waits for the next element; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ > 0 || closed_; });
    return TakeLocked();
  }

  // Pop bounded by a time limit; status tells why nothing came.
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout, PopStatus* status = nullptr) {
    std::unique_lock lock(mu_);
    const bool ready = cv_.wait_for(lock, timeout, [&] { return count_ > 0 || closed_; });
    auto v = TakeLocked();
    if (status) *status = v ? PopStatus::kItem : (ready ? PopStatus::kClosed : PopStatus::kTimedOut);
    return v;
  }

  // Pop that also ends when ctx is cancelled or passes its deadline.
  std::optional<T> Pop(const base::Context& ctx, PopStatus* status = nullptr) {
    // The callback takes the lock before notifying, so a cancellation that
    // lands between the check and the wait below is never missed.
    const int id = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::optional<T> v;
    bool cancelled = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return count_ > 0 || closed_ || ctx.Done(); });
      v = TakeLocked();
      cancelled = !v && !closed_;
    }
    ctx.RemoveOnCancel(id);
    if (status) *status = v ? PopStatus::kItem : (cancelled ? PopStatus::kCancelled : PopStatus::kClosed);
    return v;
  }

  // The next element if one is buffered; never waits.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Refuses further pushes and wakes every waiter. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (notify_) notify_();
    }
    cv_.notify_all();
  }

  // f runs (under the queue's lock, so it must not block or use the queue)
  // after each push and on Close, for a consumer waiting by other means than
  // Pop. Once SetNotify returns, the previous f is no longer running or run.
  void SetNotify(std::function<void()> f) {
    std::lock_guard lock(mu_);
    notify_ = std::move(f);
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::size_t Capacity() const { return ring_.size(); }

 private:
  std::optional<T> TakeLocked() {
    if (count_ == 0) return std::nullopt;
    std::optional<T> v(std::move(*ring_[head_]));
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::function<void()> notify_;
};

}  // namespace orv::agentrun
