// The process's one owner of timers that nobody polls: context deadlines,
// the reaping of ended terminals, tunnels waiting to be attached. One thread
// sleeps until the earliest due time and runs what is due, one callback
// after the other, so a callback must return quickly (hand longer work to
// its owner). The thread starts with the first timer (or with Start, which a
// server calls at start so its timers need no thread started later) and is
// joined at exit. When the system has no thread to give, timers stay armed
// and the next one armed tries again.
//
// Any thread may call At and Cancel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace orv::base {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;  // never 0

  // The process's timers.
  static Timers& Shared();

  Timers() = default;
  // Drops every timer unrun and joins the thread.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs fn on the timer thread at t or soon after, unless cancelled first.
  // With an owner, a timer whose owner is gone by then is dropped unrun (and
  // dropped early when many such timers pile up).
  Id At(Clock::time_point t, std::function<void()> fn);
  Id At(Clock::time_point t, std::function<void()> fn, std::weak_ptr<const void> owner);
  // Drops the timer unrun. When its callback is running on the timer thread
  // meanwhile, waits until it has returned (unless called from it), so fn
  // may capture what the caller destroys after Cancel.
  void Cancel(Id id);
  // Starts the thread if not yet running; false when none could be started.
  bool Start();
  // How many timers are armed (for tests).
  std::size_t Armed() const;

 private:
  struct Entry {
    Id id = 0;
    std::function<void()> fn;
    std::weak_ptr<const void> owner;
    bool owned = false;
  };
  using Queue = std::multimap<Clock::time_point, Entry>;

  Id AddLocked(Clock::time_point t, Entry e);
  bool StartLocked();
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;       // the thread's wake-up
  std::condition_variable done_cv_;  // a callback has returned
  Queue queue_;
  std::unordered_map<Id, Queue::iterator> by_id_;
  Id next_id_ = 1;
  Id running_ = 0;  // the id whose callback runs now, 0 when none
  std::thread::id thread_id_;
  std::thread thread_;
  std::size_t purge_at_ = 1024;
  bool stop_ = false;
};

}  // namespace orv::base
