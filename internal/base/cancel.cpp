#include "internal/base/cancel.h"

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "internal/base/timers.h"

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
  bool watched = false;  // a timer fires the deadline

  std::shared_ptr<State> parent;
  int parent_callback = 0;

  ~State();
  // Marks the state done and runs its callbacks; false when it was done already.
  bool Finish(bool deadline_hit);
  // Finishes the state when its deadline has passed; true when done.
  bool CheckDeadline();
  void Watch(const std::shared_ptr<State>& self);
};

// Deadlines nobody polls fire on the process's timers; a context dropped
// before its deadline leaves nothing behind (its timer has it as owner).
bool StartDeadlineWatcher() { return Timers::Shared().Start(); }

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
  std::weak_ptr<State> weak = self;
  Timers::Shared().At(
      t,
      [weak] {
        if (auto s = weak.lock()) s->CheckDeadline();
      },
      weak);
}

Context::Context() : Context(Background()) {}

// Separate allocations: a weak reference (the deadline's timer) then keeps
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
