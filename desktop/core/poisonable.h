// A mutual-exclusion lock over a value that carries a poisoned mark: when a
// guard is destroyed while an exception unwinds through its holder, the mark
// is set and never cleared. A user that finds the mark gets no access and
// decides itself what to do (a command fails with its text, background work
// skips its step).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace orv::desktop {

template <class T>
class Poisonable {
 public:
  template <class... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), unwinding_(o.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_.store(true);
      owner_->mu_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner) : owner_(owner), unwinding_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    int unwinding_;
  };

  // Waits for the lock; nullopt (with the lock released again) when poisoned.
  std::optional<Guard> lock() {
    mu_.lock();
    return Admit();
  }
  // Takes the lock only when it is free at once; nullopt when busy or poisoned.
  std::optional<Guard> try_lock() {
    if (!mu_.try_lock()) return std::nullopt;
    return Admit();
  }
  // Waits at most budget for the lock; nullopt when busy or poisoned.
  std::optional<Guard> try_lock_for(std::chrono::milliseconds budget) {
    if (!mu_.try_lock_for(budget)) return std::nullopt;
    return Admit();
  }

  bool poisoned() {
    std::lock_guard lk(mu_);
    return poisoned_.load();
  }
  // The mark as it is now, without waiting for the lock (the mark is never
  // cleared, so a true answer stays true).
  bool poisoned_now() const { return poisoned_.load(); }
  // Test hook: marks the lock poisoned as a failure under it would.
  void poison_for_test() {
    std::lock_guard lk(mu_);
    poisoned_.store(true);
  }

 private:
  std::optional<Guard> Admit() {
    if (poisoned_.load()) {
      mu_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  std::timed_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace orv::desktop
