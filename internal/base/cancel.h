// Cancellation tokens with an optional deadline for long waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/error.h"

namespace orv::base {

inline const Sentinel kCanceled{"context canceled"};
inline const Sentinel kDeadlineExceeded{"context deadline exceeded"};

// Shared cancellation state. Copies of a Context see the same state; a child
// is cancelled with its parent.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The same as Background(): a fresh context that is cancelled only by Cancel.
  Context();

  // A fresh root context: no deadline, cancelled only by its own Cancel.
  static Context Background();
  // A child cancelled with this one, by its own Cancel, or at the deadline.
  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  void Cancel() const;
  bool Done() const;
  // Why the context ended: kCanceled (Cancel, here or on a parent) or
  // kDeadlineExceeded (this or a parent's deadline passed); success while live.
  [[nodiscard]] Result<> Err() const;
  // True when the context ended because a deadline passed.
  bool DeadlineExceeded() const;
  std::optional<Clock::time_point> Deadline() const;
  // Waits until cancelled or timeout; true when cancelled (or past deadline).
  bool WaitFor(Clock::duration timeout) const;
  // Calls f once on cancellation (at once if already cancelled), outside any
  // lock and on the thread that cancels (a timer thread for deadlines nobody
  // polls). The returned id removes the callback; RemoveOnCancel called on
  // another thread while callbacks run waits until they have returned, so f
  // may safely capture objects that are destroyed after RemoveOnCancel.
  int OnCancel(std::function<void()> f) const;
  void RemoveOnCancel(int id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The error a finished context stands for: kDeadlineExceeded when a deadline
// (its own or a parent's) has passed, else kCanceled. Callers ask after
// seeing the context done; a live context also answers kCanceled.
Error ContextError(const Context& ctx);

// Starts the thread of the process's timers (base/timers.h), which fires
// unpolled deadlines, if not yet running; a server calls it at start so that
// its deadlines do not depend on a thread started later. False when no
// thread could be started.
bool StartDeadlineWatcher();

}  // namespace orv::base
