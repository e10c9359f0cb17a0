// The agent engine runs one agent tool per session: it validates a dispatch,
// reserves budget, and on a task of its own runs attempts of the tool (one
// child process in its own process group each) in the session's folder. The
// tool's standard output becomes session events (parsed, scrubbed of secrets,
// stored, then published on the hub), standard error is kept for error texts
// and watched for rate limits, and standard input carries the answers to
// approval requests. A rate-limited attempt on an account slot marks the slot
// and fails over to another slot of the same provider.
//
// The store and the account service are borrowed: they may be null (every
// step using them is then skipped) and must outlive the engine, which is
// closed first. Every method is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentrun/bounded_queue.h"
#include "internal/agentrun/command.h"
#include "internal/agentrun/errors.h"
#include "internal/agentrun/event_hub.h"
#include "internal/agentrun/parse.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/nodestore/nodestore.h"

namespace orv::accounts {
class Service;
}

namespace orv::agentrun {

inline constexpr std::size_t kDefaultMaxLineBytes = 524288;
inline constexpr int kDefaultMaxFailover = 4;
inline constexpr std::chrono::milliseconds kDefaultRunTimeout = std::chrono::minutes(30);
// The message of the error event given, when an engine opens, to a session
// whose stored status says a run is live although none is.
inline constexpr std::string_view kInterruptedRunText =
    "run interrupted: the node stopped before the agent finished";
// The decision notes of approval items closed as "rejected" because the run
// waiting on them can no longer take an answer: the attempt that asked ended
// (the tool exited, a rate limit, a failover, a cancel), or the node stopped.
inline constexpr std::string_view kAttemptEndedNote = "closed unanswered: the agent's attempt ended";
inline constexpr std::string_view kInterruptedNote = "closed unanswered: the node stopped before the agent finished";

// One dispatch of a prompt to a session (built by the runtime's bot.dispatch).
struct DispatchRequest {
  std::string SessionID;
  std::string Prompt;
  std::string AgentKind;  // any spelling normalizeAgentKind accepts
  std::string Workdir;    // the folder the tool runs in, validated by the caller
  std::string ProjectID;  // used for approval items
  std::chrono::milliseconds Timeout{0};  // zero or negative: the engine's default
};

// What ResolveHITL hands to a run waiting on an approval item.
struct HITLDecision {
  std::string Decision;
  std::string Note;
};

// What AnswerHITL did with one approval answer.
struct HITLAnswer {
  nodestore::HITLItem item;     // the item as stored with its decision
  bool unblocked = false;       // a run waiting on the item took the decision
  int64_t cards_returned = 0;   // the session's cards moved back to "inbox"
};

// A signal raised once, when a run has fully ended.
class DoneSignal {
 public:
  void Raise();
  bool Raised() const;
  void Wait() const;
  // True when raised within the timeout.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

class Engine {
 public:
  // Cancels every run and waits for them (Close).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::shared_ptr<EventHub> Hub() const { return hub_; }

  // Replaces the factory for later attempts; an empty one restores
  // DefaultCommandFactory.
  void SetCommandFactory(CommandFactory factory);

  // Starts a run for the session and returns its done signal. Errors:
  // kSessionAndWorkdirRequired, kPromptContainsNUL,
  // kUnsupportedAgentKind (wrapped with the kind as given, quoted),
  // kRunNotStarted (wrapped with the reason: no thread for the run; an
  // "error" event is emitted, the status set to "error", nothing reserved
  // or registered remains),
  // kAgentBudgetExceeded (wrapped with the account service's text; an
  // "error" event with code "budget_exceeded" is emitted and the session's
  // status set to "error"), another failure of the budget reservation as it
  // came, kEngineClosed, kSessionAlreadyRunning (nothing reserved,
  // nothing emitted, the running session untouched).
  [[nodiscard]] base::Result<std::shared_ptr<DoneSignal>> Start(DispatchRequest req);

  // Cancels the session's run and returns once it has ended;
  // kSessionNotRunning when the session has no run.
  [[nodiscard]] base::Result<> Cancel(std::string_view session_id);
  // Cancels every run, waits for all of them, and returns how many there were.
  int CancelAll();
  bool IsRunning(std::string_view session_id) const;
  // Hands the decision to the run waiting on the approval item; false when
  // no run waits on it. Never blocks.
  bool ResolveHITL(std::string_view item_id, std::string_view decision, std::string_view note);
  // Answers an approval item: stores the decision (pending items and known
  // decisions only; the store's errors come back unchanged and nothing else
  // happens), hands it to a run waiting on the item, then for the item's
  // session logs a "hitl_request" event with the outcome and publishes it,
  // moves the session's cards back to "inbox" on a rejection, and, when no
  // run owns the session, sets a session still "waiting_hitl" to "idle"
  // ("cancelled" on a rejection). Those last steps are best effort. Needs
  // the store (kStoreRequired without one).
  [[nodiscard]] base::Result<HITLAnswer> AnswerHITL(const base::Context& ctx, std::string_view item_id,
                                      std::string_view decision, std::string_view note);
  // The status the engine last gave the session when writing it to the store
  // failed (a full disk); nullopt when the store holds the engine's last
  // word. Each call first tries the failed writes again, so an answer read
  // from the store and corrected with this is true, and the store catches
  // up once space returns.
  std::optional<std::string> UnsavedStatus(std::string_view session_id);
  // Tries every failed status write again; returns how many remain unsaved.
  std::size_t RetryUnsavedStatuses();

  // Refuses new runs, rejects every pending approval wait, cancels every run
  // and waits until all run tasks have ended. Always succeeds; idempotent.
  void Close();

  // Sessions stored as "running" or "waiting_hitl" get an error event and
  // the status "error" (the approval a waiting one waited on is closed):
  // their runs ended with the process that ran them.
  // Only the process that serves the node home (holds its serve lock) may
  // call this, once, before any run starts; any other process would end the
  // live runs of the node beside it.
  void EndInterruptedRuns();

 private:
  struct Run;
  struct Attempt;

  friend std::unique_ptr<Engine> NewEngine(nodestore::Store*, accounts::Service*,
                                           std::shared_ptr<EventHub>, CommandFactory,
                                           std::size_t, int, std::chrono::milliseconds);
  Engine() = default;

  struct ActiveRun {
    base::Context scope;
    std::shared_ptr<DoneSignal> done;
  };
  using DecisionQueue = BoundedQueue<HITLDecision>;

  // Run task and attempts (run.cpp).
  void RunTask(std::shared_ptr<Run> run);
  void Execute(Run& run);
  void RunAttempt(Run& run, Attempt& at);
  // One line of the tool's output, on the attempt's loop.
  void StdoutLine(Run& run, Attempt& at, std::string_view line);
  void StderrLine(Attempt& at, std::string_view line);
  // Emits what the attempt holds back of a streamed message, if anything.
  void FlushDelta(Run& run, Attempt& at);
  void FinishCancelled(Run& run);
  void FinishBudgetExceeded(Run& run, const base::Error& err);
  void FinishError(Run& run, std::string_view code, std::string_view message);

  // Approvals, cost and emission (hitl.cpp).
  struct HITLOutcome {
    std::string decision;
    std::string note;
    bool taken = false;
  };
  HITLOutcome HandleHITL(Run& run, Attempt& at, const parsedHITL& approval,
                         const boost::json::object& payload);
  [[nodiscard]] base::Result<> RecordCost(std::string_view session_id, int64_t cents);
  [[nodiscard]] base::Result<nodestore::SessionEvent> Emit(std::string_view session_id, std::string_view kind,
                                             boost::json::object payload);
  void SetStatus(std::string_view session_id, std::string_view status);
  void RetryUnsavedLocked();  // status_mu_ held
  void RemoveWaiter(const std::string& item_id);
  // Each of the items still "pending" becomes "rejected" with the note, and
  // its decision is logged on the session as an answer would be.
  void CloseUnanswered(std::string_view session_id, const std::vector<std::string>& item_ids,
                       std::string_view note);

  CommandFactory FactoryCopy() const;

  nodestore::Store* store_ = nullptr;
  accounts::Service* accts_ = nullptr;
  std::shared_ptr<EventHub> hub_;
  std::size_t max_line_bytes_ = kDefaultMaxLineBytes;
  int max_failover_ = kDefaultMaxFailover;
  std::chrono::milliseconds default_timeout_ = kDefaultRunTimeout;

  mutable std::mutex mu_;  // guards factory_, closed_, runs_, hitl_waiters_
  CommandFactory factory_;
  bool closed_ = false;
  std::map<std::string, ActiveRun, std::less<>> runs_;
  std::map<std::string, std::shared_ptr<DecisionQueue>, std::less<>> hitl_waiters_;

  // Statuses whose write to the store failed, by session; the latest one
  // per session. Guarded by status_mu_, which is taken alone (store calls
  // are made under it, so writes of one session stay in order).
  std::mutex status_mu_;
  std::map<std::string, std::string, std::less<>> unsaved_status_;

  // The run tasks, joined once finished (at the next Start) or by Close.
  struct Task;
  void JoinFinishedTasks(bool all);
  int starting_ = 0;  // runs registered whose task is being started; under mu_
  std::condition_variable starting_cv_;
  std::mutex tasks_mu_;
  std::vector<std::unique_ptr<Task>> tasks_;
};

// An engine with the given parts; it leaves the stored sessions as they are
// (see EndInterruptedRuns). A null hub gets a new one, an empty factory
// means DefaultCommandFactory; max_line_bytes below 1 means 524288,
// max_failover below 1 means 4, a default timeout of zero or less means 30
// minutes.
std::unique_ptr<Engine> NewEngine(nodestore::Store* store, accounts::Service* accts,
                                  std::shared_ptr<EventHub> hub = nullptr,
                                  CommandFactory factory = nullptr,
                                  std::size_t max_line_bytes = 0, int max_failover = 0,
                                  std::chrono::milliseconds default_timeout = {});

// True for the budget errors of the account service, the cost meter and this
// package.
bool isBudgetErr(const base::Error& err);

}  // namespace orv::agentrun
