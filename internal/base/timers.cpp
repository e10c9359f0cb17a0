#include "internal/base/timers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/base/thread.h"

namespace orv::base {

Timers& Timers::Shared() {
  static Timers t;
  return t;
}

Timers::~Timers() {
  Queue dropped;  // destroyed after the lock: callbacks may own anything
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    dropped.swap(queue_);
    by_id_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Timers::Id Timers::At(Clock::time_point t, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  return AddLocked(t, Entry{0, std::move(fn), {}, false});
}

Timers::Id Timers::At(Clock::time_point t, std::function<void()> fn, std::weak_ptr<const void> owner) {
  std::lock_guard lk(mu_);
  return AddLocked(t, Entry{0, std::move(fn), std::move(owner), true});
}

Timers::Id Timers::AddLocked(Clock::time_point t, Entry e) {
  const Id id = next_id_++;
  if (stop_) return id;
  if (queue_.size() >= purge_at_) {
    // Timers whose owner went long before they were due.
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->second.owned && it->second.owner.expired()) {
        by_id_.erase(it->second.id);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    purge_at_ = std::max<std::size_t>(1024, 2 * queue_.size());
  }
  e.id = id;
  const bool earliest = queue_.empty() || t < queue_.begin()->first;
  by_id_.emplace(id, queue_.emplace(t, std::move(e)));
  StartLocked();
  if (earliest) cv_.notify_all();
  return id;
}

void Timers::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed after the lock
  std::unique_lock lk(mu_);
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    dropped = std::move(it->second->second.fn);
    queue_.erase(it->second);
    by_id_.erase(it);
    lk.unlock();
    return;
  }
  if (running_ == id && std::this_thread::get_id() != thread_id_) {
    done_cv_.wait(lk, [&] { return running_ != id; });
  }
}

bool Timers::Start() {
  std::lock_guard lk(mu_);
  return StartLocked();
}

std::size_t Timers::Armed() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

bool Timers::StartLocked() {
  if (thread_.joinable() || stop_) return thread_.joinable();
  auto started = StartThread("timers", [this] { Loop(); });
  if (!started) return false;
  thread_id_ = started->get_id();
  thread_ = std::move(*started);
  return true;
}

void Timers::Loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    const auto first = queue_.begin()->first;
    if (Clock::now() < first) {
      cv_.wait_until(lk, first);
      continue;
    }
    Entry e = std::move(queue_.begin()->second);
    by_id_.erase(e.id);
    queue_.erase(queue_.begin());
    if (e.owned && e.owner.expired()) continue;
    running_ = e.id;
    lk.unlock();
    try {
      if (e.fn) e.fn();
    } catch (...) {
      // A callback's exception is a programming error; the other timers
      // still run.
    }
    e.fn = nullptr;
    lk.lock();
    running_ = 0;
    done_cv_.notify_all();
  }
}

}  // namespace orv::base
