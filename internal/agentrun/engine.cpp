#include "internal/agentrun/engine.h"

#include <utility>

#include "internal/accounts/provider.h"
#include "internal/accounts/service.h"
#include "internal/agentrun/engine_internal.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/nodestore/nodestore.h"
#include "rigwell/telemetry/cost_meter.h"

namespace orv::agentrun {

namespace json = boost::json;

// ---- DoneSignal ----

void DoneSignal::Raise() {
  {
    std::lock_guard lk(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Raised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

void DoneSignal::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return raised_; });
}

bool DoneSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return raised_; });
}

// ---- construction ----

bool isBudgetErr(const base::Error& err) {
  return base::Is(err, accounts::kAccountBudgetExceeded) ||
         base::Is(err, rigwell::telemetry::kMeterBudgetExceeded) ||
         base::Is(err, kAgentBudgetExceeded);
}

std::unique_ptr<Engine> NewEngine(nodestore::Store* store, accounts::Service* accts,
                                  std::shared_ptr<EventHub> hub, CommandFactory factory,
                                  std::size_t max_line_bytes, int max_failover,
                                  std::chrono::milliseconds default_timeout) {
  std::unique_ptr<Engine> e(new Engine());
  e->store_ = store;
  e->accts_ = accts;
  e->hub_ = hub ? std::move(hub) : NewEventHub();
  e->factory_ = factory ? std::move(factory) : CommandFactory(DefaultCommandFactory);
  e->max_line_bytes_ = max_line_bytes < 1 ? kDefaultMaxLineBytes : max_line_bytes;
  e->max_failover_ = max_failover < 1 ? kDefaultMaxFailover : max_failover;
  e->default_timeout_ = default_timeout.count() <= 0 ? kDefaultRunTimeout : default_timeout;
  return e;
}

void Engine::EndInterruptedRuns() {
  if (store_ == nullptr) return;
  auto sessions = store_->ListSessions(base::Context::Background(), "");
  if (!sessions) return;
  std::vector<std::string> waiting;
  for (const auto& s : *sessions) {
    if (s.Status != "running" && s.Status != "waiting_hitl") continue;
    // A new engine has no run yet: whatever ran for this session ended with
    // the process that ran it (killed, crashed, or its last write failed).
    json::object p;
    p["code"] = "process_error";
    p["message"] = std::string(kInterruptedRunText);
    // Best effort: the status below marks the run ended either way.
    (void)Emit(s.ID, "error", std::move(p));
    SetStatus(s.ID, "error");
    if (s.Status == "waiting_hitl") waiting.push_back(s.ID);
  }
  if (waiting.empty()) return;
  // The approval such a run waited on can no longer be answered either: it
  // is the session's newest pending item (a run waits on one at a time).
  auto pending = store_->ListHITL(base::Context::Background(), "", "pending");
  if (!pending) return;
  for (const std::string& sid : waiting) {
    for (const auto& item : *pending) {  // newest first
      if (item.SessionID != sid) continue;
      CloseUnanswered(sid, {item.ID}, kInterruptedNote);
      break;
    }
  }
}

Engine::~Engine() { Close(); }

void Engine::SetCommandFactory(CommandFactory factory) {
  std::lock_guard lk(mu_);
  factory_ = factory ? std::move(factory) : CommandFactory(DefaultCommandFactory);
}

CommandFactory Engine::FactoryCopy() const {
  std::lock_guard lk(mu_);
  return factory_;
}

// ---- runs ----

base::Result<std::shared_ptr<DoneSignal>> Engine::Start(DispatchRequest req) {
  req.SessionID = std::string(base::TrimSpace(req.SessionID));
  req.Workdir = std::string(base::TrimSpace(req.Workdir));
  if (req.SessionID.empty() || req.Workdir.empty()) return base::Fail(kSessionAndWorkdirRequired);
  if (req.Prompt.find('\0') != std::string::npos) return base::Fail(kPromptContainsNUL);
  const std::string kind = normalizeAgentKind(req.AgentKind);
  if (kind.empty()) return base::Fail(kUnsupportedAgentKind, base::Quote(req.AgentKind));
  req.AgentKind = kind;

  // A closed engine or a session already running is refused before any
  // budget is reserved, so the running session's events and status stay
  // as they are.
  auto refused = [&]() -> std::optional<base::Error> {
    if (closed_) return base::Error(kEngineClosed);
    if (runs_.contains(req.SessionID)) return base::Error(kSessionAlreadyRunning);
    return std::nullopt;
  };
  {
    std::lock_guard lk(mu_);
    if (auto err = refused()) return base::Fail(*err);
  }

  accounts::ReleaseFunc release = [] {};
  if (accts_ != nullptr) {
    auto reserved = accts_->Reserve(req.SessionID, 1);
    if (!reserved) {
      const base::Error& err = reserved.error();
      if (!isBudgetErr(err)) return base::Fail(err);
      json::object payload;
      payload["code"] = "budget_exceeded";
      payload["message"] = err.message();
      // Best effort: the caller gets the budget error either way.
      (void)Emit(req.SessionID, "error", std::move(payload));
      SetStatus(req.SessionID, "error");
      return base::Fail(base::Error(kAgentBudgetExceeded).Wrap(err.message()));
    }
    release = std::move(*reserved);
  }

  const auto timeout = req.Timeout.count() > 0 ? req.Timeout : default_timeout_;
  auto run = std::make_shared<Run>();
  run->scope = base::Context::Background().WithTimeout(timeout);
  run->done = std::make_shared<DoneSignal>();
  run->release = std::move(release);
  run->req = std::move(req);
  const std::string sid = run->req.SessionID;

  {
    std::lock_guard lk(mu_);
    if (auto err = refused()) {
      run->scope.Cancel();
      run->release();
      return base::Fail(*err);
    }
    runs_.emplace(sid, ActiveRun{run->scope, run->done});
    ++starting_;  // Close waits until the task below exists
  }
  SetStatus(sid, "running");

  JoinFinishedTasks(false);
  std::optional<base::Error> no_thread;
  {
    std::lock_guard lk(tasks_mu_);
    auto task = std::make_unique<Task>();
    Task* t = task.get();
    // Room first: once the thread runs, keeping its handle cannot fail.
    tasks_.reserve(tasks_.size() + 1);
    auto started = base::StartThread("agent run", [this, run, t] {
      RunTask(run);
      t->finished.store(true, std::memory_order_release);
    });
    if (started) {
      t->thread = std::move(*started);
      tasks_.push_back(std::move(task));
    } else {
      no_thread = started.error();
    }
  }
  if (no_thread) {
    // Nothing ran: the run is undone as a whole. The session ends in
    // "error" with the reason, the budget goes back, and a cancel or a
    // close finds no run to wait for.
    {
      std::lock_guard lk(mu_);
      auto it = runs_.find(sid);
      if (it != runs_.end() && it->second.done == run->done) runs_.erase(it);
    }
    const base::Error err = base::Error(kRunNotStarted).Wrap(no_thread->message());
    FinishError(*run, "process_error", err.message());
    run->release();
    run->scope.Cancel();
    run->done->Raise();
    {
      std::lock_guard lk(mu_);
      --starting_;
    }
    starting_cv_.notify_all();
    return base::Fail(err);
  }
  {
    std::lock_guard lk(mu_);
    --starting_;
  }
  starting_cv_.notify_all();
  return run->done;
}

void Engine::RunTask(std::shared_ptr<Run> run) {
  try {
    Execute(*run);
  } catch (const std::exception& e) {
    // A programming error must not leave the run registered for ever.
    FinishError(*run, "process_error", sanitizeErrorText(e.what()));
  }
  {
    std::lock_guard lk(mu_);
    auto it = runs_.find(run->req.SessionID);
    if (it != runs_.end() && it->second.done == run->done) runs_.erase(it);
  }
  run->release();
  run->scope.Cancel();
  run->done->Raise();
}

void Engine::JoinFinishedTasks(bool all) {
  std::lock_guard lk(tasks_mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (all || (*it)->finished.load(std::memory_order_acquire)) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<> Engine::Cancel(std::string_view session_id) {
  ActiveRun run;
  {
    std::lock_guard lk(mu_);
    auto it = runs_.find(session_id);
    if (it == runs_.end()) return base::Fail(kSessionNotRunning);
    run = it->second;
  }
  run.scope.Cancel();
  run.done->Wait();
  return {};
}

int Engine::CancelAll() {
  std::vector<ActiveRun> runs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, r] : runs_) runs.push_back(r);
  }
  for (const auto& r : runs) r.scope.Cancel();
  for (const auto& r : runs) r.done->Wait();
  return static_cast<int>(runs.size());
}

bool Engine::IsRunning(std::string_view session_id) const {
  std::lock_guard lk(mu_);
  return runs_.contains(session_id);
}

void Engine::Close() {
  std::vector<ActiveRun> runs;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const auto& [id, r] : runs_) runs.push_back(r);
    // A closed queue reads as a rejection to the run waiting on it.
    for (auto& [id, q] : hitl_waiters_) q->Close();
    hitl_waiters_.clear();
  }
  for (const auto& r : runs) r.scope.Cancel();
  {
    std::unique_lock lk(mu_);
    starting_cv_.wait(lk, [&] { return starting_ == 0; });
  }
  JoinFinishedTasks(true);
}

void Engine::SetStatus(std::string_view session_id, std::string_view status) {
  if (store_ == nullptr) return;
  // A write that fails (a full disk) is kept and tried again: at the next
  // status write of any session and whenever a reader asks for it, so the
  // session never reads "running" after its run has ended. A node that
  // stops meanwhile ends a stored "running" as interrupted at its next start.
  std::lock_guard lk(status_mu_);
  RetryUnsavedLocked();
  auto saved = store_->UpdateSessionStatus(base::Context::Background(), session_id, status);
  if (saved) {
    unsaved_status_.erase(std::string(session_id));
  } else if (!base::Is(saved.error(), nodestore::kNotFound)) {
    unsaved_status_.insert_or_assign(std::string(session_id), std::string(status));
  }
}

void Engine::RetryUnsavedLocked() {
  for (auto it = unsaved_status_.begin(); it != unsaved_status_.end();) {
    auto saved = store_->UpdateSessionStatus(base::Context::Background(), it->first, it->second);
    // A session removed meanwhile has no status left to keep.
    if (saved || base::Is(saved.error(), nodestore::kNotFound)) {
      it = unsaved_status_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Engine::RetryUnsavedStatuses() {
  if (store_ == nullptr) return 0;
  std::lock_guard lk(status_mu_);
  RetryUnsavedLocked();
  return unsaved_status_.size();
}

std::optional<std::string> Engine::UnsavedStatus(std::string_view session_id) {
  if (store_ == nullptr) return std::nullopt;
  std::lock_guard lk(status_mu_);
  if (unsaved_status_.empty()) return std::nullopt;
  RetryUnsavedLocked();
  auto it = unsaved_status_.find(session_id);
  if (it == unsaved_status_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orv::agentrun
