#include "internal/base/cancel.h"

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "internal/base/thread.h"

namespace orv::base {

// Shared state of a context and its copies. Lock order: a child's mutex is
// never held while its parent's is taken, and callbacks run with no lock held.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool by_deadline = false;
  std::optional<Clock::time_point> deadline;  // effective: the earliest of the chain
  std::map<int, std::function<void()>> callbacks;
  int next_id = 1;
  bool firing = false;
  std::thread::id firing_thread;
  bool watched = false;  // registered with the deadline watcher

  std::shared_ptr<State> parent;
  int parent_callback = 0;

  ~State();
  // Marks the state done and runs its callbacks; false when it was done already.
  bool Finish(bool deadline_hit);
  // Finishes the state when its deadline has passed; true when done.
  bool CheckDeadline();
  void Watch(const std::shared_ptr<State>& self);
};

namespace {

// Fires the callbacks of deadlines that nobody polls. One thread for the
// process, started on first use (or by StartDeadlineWatcher) and joined at
// exit. Without a thread (the system had none to give) deadlines still hold
// for whoever polls a context; the next deadline added tries again.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher w;
    return w;
  }

  void Add(Context::Clock::time_point t, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    if (stop_) return;
    if (entries_.size() >= purge_at_) {
      // Contexts dropped long before their deadline leave expired entries.
      std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
      purge_at_ = std::max<std::size_t>(1024, 2 * entries_.size());
    }
    entries_.emplace(t, std::move(s));
    StartLocked();
    cv_.notify_all();
  }

  bool Start() {
    std::lock_guard lk(mu_);
    return StartLocked();
  }

  ~DeadlineWatcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      entries_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin()->first;
      if (Context::Clock::now() < first) {
        cv_.wait_until(lk, first);
        continue;
      }
      std::vector<std::weak_ptr<Context::State>> due;
      auto now = Context::Clock::now();
      while (!entries_.empty() && entries_.begin()->first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lk.unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) s->CheckDeadline();
      }
      due.clear();
      lk.lock();
    }
  }

  bool StartLocked() {
    if (thread_.joinable() || stop_) return thread_.joinable();
    auto started = StartThread("deadline watcher", [this] { Loop(); });
    if (!started) return false;
    thread_ = std::move(*started);
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> entries_;
  std::thread thread_;
  std::size_t purge_at_ = 1024;
  bool stop_ = false;
};

}  // namespace

bool StartDeadlineWatcher() { return DeadlineWatcher::Get().Start(); }

Context::State::~State() {
  if (parent) {
    std::lock_guard lk(parent->mu);
    parent->callbacks.erase(parent_callback);
  }
}

bool Context::State::Finish(bool deadline_hit) {
  std::map<int, std::function<void()>> run;
  {
    std::lock_guard lk(mu);
    if (done) return false;
    done = true;
    by_deadline = deadline_hit;
    run.swap(callbacks);
    firing = true;
    firing_thread = std::this_thread::get_id();
  }
  cv.notify_all();
  for (auto& [id, f] : run) {
    if (f) f();
  }
  run.clear();
  {
    std::lock_guard lk(mu);
    firing = false;
  }
  cv.notify_all();
  return true;
}

bool Context::State::CheckDeadline() {
  {
    std::lock_guard lk(mu);
    if (done) return true;
    if (!deadline || Clock::now() < *deadline) return false;
  }
  Finish(true);
  return true;
}

void Context::State::Watch(const std::shared_ptr<State>& self) {
  Clock::time_point t;
  {
    std::lock_guard lk(mu);
    if (watched || done || !deadline) return;
    watched = true;
    t = *deadline;
  }
  DeadlineWatcher::Get().Add(t, self);
}

Context::Context() : Context(Background()) {}

// Separate allocations: a weak reference (the deadline watcher's) then keeps
// only the small control block alive, not the whole state.
Context Context::Background() { return Context(std::shared_ptr<State>(new State)); }

Context Context::WithCancel() const {
  auto child = std::shared_ptr<State>(new State);
  std::optional<Clock::time_point> pd;
  {
    std::lock_guard lk(s_->mu);
    pd = s_->deadline;
  }
  child->deadline = pd;
  child->parent = s_;
  std::weak_ptr<State> weak = child;
  int id = OnCancel([weak, parent = std::weak_ptr<State>(s_)] {
    auto c = weak.lock();
    if (!c) return;
    bool by_deadline = false;
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      by_deadline = p->by_deadline;
    }
    c->Finish(by_deadline);
  });
  {
    // Safe without the parent's lock: the child is not yet shared.
    child->parent_callback = id;
  }
  return Context(std::move(child));
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithDeadline(Clock::time_point t) const {
  Context c = WithCancel();
  {
    std::lock_guard lk(c.s_->mu);
    if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  }
  c.s_->CheckDeadline();
  return c;
}

void Context::Cancel() const { s_->Finish(false); }

bool Context::Done() const { return s_->CheckDeadline(); }

Result<> Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lk(s_->mu);
  return Fail(s_->by_deadline ? kDeadlineExceeded : kCanceled);
}

Error ContextError(const Context& ctx) {
  if (auto e = ctx.Err(); !e) return e.error();
  return kCanceled;
}

bool Context::DeadlineExceeded() const {
  if (!Done()) return false;
  std::lock_guard lk(s_->mu);
  return s_->by_deadline;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  bool hit_deadline = false;
  {
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (s_->done) return true;
      auto now = Clock::now();
      if (s_->deadline && now >= *s_->deadline) {
        hit_deadline = true;
        break;
      }
      if (now >= until) return false;
      auto wake = until;
      if (s_->deadline && *s_->deadline < wake) wake = *s_->deadline;
      s_->cv.wait_until(lk, wake);
    }
  }
  if (hit_deadline) s_->CheckDeadline();
  return true;
}

int Context::OnCancel(std::function<void()> f) const {
  int id;
  bool now = false;
  {
    std::lock_guard lk(s_->mu);
    id = s_->next_id++;
    if (s_->done) {
      now = true;
    } else {
      s_->callbacks.emplace(id, std::move(f));
    }
  }
  if (now) {
    if (f) f();
    return id;
  }
  if (s_->CheckDeadline()) return id;
  s_->Watch(s_);
  return id;
}

void Context::RemoveOnCancel(int id) const {
  std::function<void()> dropped;  // destroyed after the lock: it may own contexts
  std::unique_lock lk(s_->mu);
  if (auto it = s_->callbacks.find(id); it != s_->callbacks.end()) {
    dropped = std::move(it->second);
    s_->callbacks.erase(it);
    lk.unlock();
    return;
  }
  if (s_->firing && s_->firing_thread != std::this_thread::get_id()) {
    s_->cv.wait(lk, [&] { return !s_->firing; });
  }
}

}  // namespace orv::base
