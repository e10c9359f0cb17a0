// Cancellation tokens with an optional deadline for long waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orv::base {

// Shared cancellation state. Copies of a Context see the same state; a child
// is cancelled with its parent.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled.
  static Context Background();
  // A child cancelled with this one, by its own Cancel, or at the deadline.
  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  void Cancel() const;
  bool Done() const;
  std::optional<Clock::time_point> Deadline() const;
  // Waits until cancelled or timeout; true when cancelled (or past deadline).
  bool WaitFor(Clock::duration timeout) const;
  // Calls f once on cancellation (at once if already cancelled). The returned
  // id removes the callback.
  int OnCancel(std::function<void()> f) const;
  void RemoveOnCancel(int id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace orv::base
