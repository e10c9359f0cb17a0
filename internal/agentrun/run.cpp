// Runs, attempts and failover: the attempt loop of a run, one child process
// per attempt pumped on the run's own thread.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "internal/accounts/provider.h"
#include "internal/accounts/service.h"
#include "internal/agentrun/engine.h"
#include "internal/agentrun/engine_internal.h"
#include "internal/agentrun/parse.h"
#include "internal/base/text.h"
#include "internal/nodestore/nodestore.h"

namespace orv::agentrun {

namespace json = boost::json;
using std::chrono::milliseconds;

// ---- the attempt loop ----

void Engine::FinishError(Run& run, std::string_view code, std::string_view message) {
  json::object p;
  p["code"] = code;
  p["message"] = message;
  // Emission is best effort: the status still records the outcome.
  (void)Emit(run.req.SessionID, "error", std::move(p));
  SetStatus(run.req.SessionID, "error");
}

void Engine::FinishCancelled(Run& run) {
  json::object p;
  p["cancelled"] = true;
  // Emission is best effort: the status still records the outcome.
  (void)Emit(run.req.SessionID, "done", std::move(p));
  SetStatus(run.req.SessionID, "cancelled");
}

void Engine::FinishBudgetExceeded(Run& run, const base::Error& err) {
  FinishError(run, "budget_exceeded", sanitizeErrorText(err.message()));
}

void Engine::Execute(Run& run) {
  const DispatchRequest& req = run.req;
  const std::string provider = accounts::NormalizeProvider(req.AgentKind);
  const bool has_slots = accts_ != nullptr && accts_->HasProviderSlots(provider);
  const int attempts = has_slots ? max_failover_ + 1 : 1;
  std::set<std::string> tried;
  std::string prev_slot;
  std::string last_err_text;

  for (int n = 1; n <= attempts; ++n) {
    if (run.scope.Done()) {
      FinishCancelled(run);
      return;
    }
    if (accts_ != nullptr) {
      if (auto room = accts_->Room(req.SessionID, 0); !room) {
        FinishBudgetExceeded(run, room.error());
        return;
      }
    }

    Attempt at;
    at.spec.AgentKind = req.AgentKind;
    at.spec.Prompt = req.Prompt;
    at.spec.Workdir = req.Workdir;
    at.spec.SessionID = req.SessionID;
    at.spec.Attempt = n;
    std::string slot_secret;
    if (has_slots) {
      auto slot = accts_->PickSlotForProvider(provider, tried);
      if (!slot) {
        FinishError(run, "rate_limit_exhausted",
                    prev_slot.empty() ? "no healthy account slot available"
                                      : "all account slots rate limited");
        return;
      }
      tried.insert(slot->ID);
      if (!prev_slot.empty() && prev_slot != slot->ID) {
        json::object p;
        p["attempt"] = n;
        p["from_slot"] = prev_slot;
        p["reason"] = "rate_limit_429";
        p["to_slot"] = slot->ID;
        // Informational event; the failover goes on without it.
        (void)Emit(req.SessionID, "account_failover", std::move(p));
      }
      if (store_ != nullptr) {
        // The stored slot is informational; the attempt uses slot either way.
        (void)store_->UpdateSessionSlot(base::Context::Background(), req.SessionID, slot->ID);
      }
      if (auto secret = accts_->Secret(slot->ID); secret && !secret->empty()) {
        slot_secret = std::move(*secret);
      }
      auto env = accts_->BuildSlotEnv(*slot, base::CurrentEnvironment());
      if (!env) {
        FinishError(run, "slot_env_error", "failed to prepare isolated account slot environment");
        return;
      }
      at.spec.SlotID = slot->ID;
      at.spec.ConfigDir = slot->ConfigDir;
      at.spec.Env = std::move(*env);
    } else {
      at.spec.Env = accounts::CleanBaseEnv(base::CurrentEnvironment());
    }
    at.scrub = std::make_unique<SecretScrubber>(slot_secret);
    // A failed-over attempt may follow one that waited for an approval.
    if (n > 1) SetStatus(req.SessionID, "running");

    RunAttempt(run, at);
    {
      std::vector<std::string> items;
      {
        std::lock_guard lk(at.mu);
        items = std::move(at.hitlItems);
      }
      // Nobody can act on an answer to them any more.
      CloseUnanswered(req.SessionID, items, kAttemptEndedNote);
    }
    const AttemptResult& res = at.result;
    if (res.budgetErr) {
      FinishBudgetExceeded(run, *res.budgetErr);
      return;
    }
    if (res.cancelled || run.scope.Done()) {
      FinishCancelled(run);
      return;
    }
    if (res.rateLimited) {
      last_err_text = res.errText;
      if (!has_slots || at.spec.SlotID.empty()) break;
      accts_->MarkRateLimited(at.spec.SlotID, res.retryAfter);
      prev_slot = at.spec.SlotID;
      if (accts_->Strategy() == accounts::kStrategyPinned) break;
      continue;
    }
    if (res.err) {
      FinishError(run, "process_error", sanitizeErrorText(res.errText));
      return;
    }
    if (!res.doneSeen) {
      json::object p;
      p["ok"] = true;
      // Emission is best effort: the status still records the outcome.
      (void)Emit(req.SessionID, "done", std::move(p));
    }
    SetStatus(req.SessionID, "completed");
    return;
  }
  FinishError(run, "rate_limit_exceeded", sanitizeErrorText(last_err_text));
}

// ---- one attempt ----

void Engine::RunAttempt(Run& run, Attempt& at) {
  AttemptResult& res = at.result;
  at.scope = run.scope.WithCancel();
  at.waitScope = at.scope.WithCancel();
  struct CancelOnExit {
    base::Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{at.scope};

  auto failed = [&](const base::Error& err) {
    res.err = err;
    res.errText = at.scrub->String(err.message());
    std::lock_guard lk(at.mu);
    res.doneSeen = at.doneSeen;
  };

  CommandFactory factory = FactoryCopy();
  auto built = factory(std::optional<base::Context>(at.scope), at.spec);
  if (!built) return failed(built.error());
  ProcessCommand& cmd = *built;
  if (cmd.dir.empty()) cmd.dir = at.spec.Workdir;
  if (cmd.env.empty()) cmd.env = at.spec.Env;
  const milliseconds wait_delay = cmd.wait_delay.value_or(kDefaultWaitDelay);
  if (cmd.start_error) return failed(*cmd.start_error);

  base::ProcessOptions po;
  po.argv = cmd.Argv();
  po.env = std::move(cmd.env);
  po.dir = cmd.dir;
  po.new_process_group = true;
  // The tools start commands in sessions of their own (and these may fork
  // away again): the whole tree goes with the attempt.
  po.track_descendants = true;
  po.pipe_stdin = !cmd.stdin_closed;  // else /dev/null: read to its end at once
  at.stdinOpen = po.pipe_stdin;
  auto started = base::Process::Start(std::move(po));
  if (!started) return failed(started.error());
  std::unique_ptr<base::Process> proc = std::move(*started);
  at.proc = proc.get();

  // Cancelling the attempt or the factory's own scope kills the tool's own
  // process at once, from the cancelling thread (its end starts the pipes'
  // wait delay); the loop below stops the rest of the group.
  auto kill_tool = [p = proc.get()] { p->Signal(SIGKILL, false); };
  const int bind_id = at.scope.OnCancel(kill_tool);
  std::optional<int> cmd_bind_id;
  if (cmd.scope) cmd_bind_id = cmd.scope->OnCancel(kill_tool);

  // One loop on this thread reads both streams, watches the tool's exit and
  // the attempt's scope and, when the scope ends, stops the whole group:
  // the tool's own process at once, the group with SIGTERM and SIGKILL after
  // the grace (at once when the tool had already ended). The tool's process
  // stays unreaped until then, so the group id cannot have been reused.
  // After the tool's exit or the scope's end the pipes are read for the
  // wait delay, then only what they hold at once.
  base::PumpOptions pumped;
  pumped.ctx = at.scope;
  pumped.grace = kKillGrace;
  pumped.kill_group_always = true;
  pumped.drain = wait_delay;
  pumped.late_bytes = kLateReadBytes;
  // An approval wait ends once the tool has ended: nobody is left to answer.
  pumped.on_exit = [&at] { at.waitScope.Cancel(); };
  pumped.on_output_end = [&at] {
    std::lock_guard lk(at.stdinMu);
    at.proc->CloseStdin();
  };
  // A callback that fails on a programming error stops the attempt rather
  // than the node.
  pumped.out.lines = true;
  pumped.out.read_bytes = kStdoutBufferBytes;
  pumped.out.max_line = max_line_bytes_;
  pumped.out.on_data = [&](std::string_view line) {
    try {
      StdoutLine(run, at, line);
    } catch (const std::exception&) {
      at.scope.Cancel();
      at.pump->DropStdout();
    }
  };
  pumped.err.lines = true;
  pumped.err.read_bytes = kStderrBufferBytes;
  pumped.err.max_line = kStderrLineBytes;
  pumped.err.on_data = [&](std::string_view line) {
    try {
      StderrLine(at, line);
    } catch (const std::exception&) {
      at.scope.Cancel();
    }
  };
  base::PumpResult pumpres;
  {
    base::Pump pump(*proc, std::move(pumped));
    at.pump = &pump;
    pumpres = pump.Run();
    at.pump = nullptr;
  }
  const int status = pumpres.wait_status;
  // The end of the output ends a streamed message too.
  FlushDelta(run, at);
  at.scope.RemoveOnCancel(bind_id);
  if (cmd_bind_id) cmd.scope->RemoveOnCancel(*cmd_bind_id);
  at.proc = nullptr;

  std::lock_guard lk(at.mu);
  res.doneSeen = at.doneSeen;
  at.stdoutAtEnd = pumpres.out_at_end;
  at.stderrAtEnd = pumpres.err_at_end;
  // The kept standard-error lines are redacted as one text, so that a secret
  // spread over lines is found as well, and then joined for the message.
  std::string joined;
  for (const auto& l : at.errLines) {
    if (!joined.empty()) joined += '\n';
    joined += l;
  }
  joined = at.scrub->String(joined);
  for (std::size_t pos = 0; (pos = joined.find('\n', pos)) != std::string::npos; pos += 3) {
    joined.replace(pos, 1, " | ");
  }
  // The tool's own account of its failure comes first: the line that
  // reported the rate limit, its failed result, its latest error line;
  // standard error without the tools' known noise is the fallback.
  std::string cause = at.resultError;
  if (cause.empty()) cause = at.toolError;
  if (cause.empty()) cause = joined;
  if (at.budgetErr) {
    res.budgetErr = at.budgetErr;
  } else if (at.rateLimited) {
    res.rateLimited = true;
    res.retryAfter = at.retryAfter;
    if (!at.limitCause.empty()) cause = at.limitCause;
    res.errText = cause.empty() ? std::string("rate limit exceeded (HTTP 429)") : cause;
  } else if (run.scope.Done()) {
    res.cancelled = true;
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    res.err = base::Error::Text(base::ExitText(status));
    res.errText = cause.empty() ? at.scrub->String(res.err->message()) : cause;
  } else if (!at.resultError.empty()) {
    // A tool that reports a failed result yet exits with status 0 failed.
    res.err = base::Error::Text("agent reported an error");
    res.errText = at.resultError;
  }
}

// ---- output lines ----

void Engine::StdoutLine(Run& run, Attempt& at, std::string_view raw) {
  const std::string& sid = run.req.SessionID;
  // Once the run is cancelled and the pipes' delay has passed, what is still
  // buffered is dropped: a tool that flooded its output cannot hold the end
  // of a cancelled run for as long as storing it takes.
  if (at.pump->DrainPassed() && run.scope.Done()) {
    at.pump->DropStdout();
    return;
  }
  ParseResult pr = parseStdoutLine(raw);
  if (!pr.ok) return;
  if (pr.json) {
    // A JSON line is never a line of a key body printed line by line; its
    // strings are scrubbed whole below.
    at.outPem.open = false;
  } else if (auto* t = pr.payload.if_contains("text"); t != nullptr && t->is_string()) {
    // Lines of a PEM block printed line by line never leave as they are.
    std::string text(t->get_string());
    if (at.scrub->PemLine(at.outPem, text)) *t = text;
  }
  if (pr.costCents > 0) {
    if (auto ok = RecordCost(sid, pr.costCents); !ok) {
      {
        std::lock_guard lk(at.mu);
        at.budgetErr = ok.error();
      }
      at.scope.Cancel();
      at.pump->DropStdout();
      return;
    }
  }
  if (!pr.causeText.empty()) {
    std::string text = at.scrub->String(StripAnsi(base::TrimSpace(pr.causeText)));
    std::lock_guard lk(at.mu);
    if (pr.rateLimited) {
      if (at.limitCause.empty()) at.limitCause = std::move(text);
    } else {
      at.toolError = std::move(text);
    }
  }
  if (pr.rateLimited) {
    {
      std::lock_guard lk(at.mu);
      at.rateLimited = true;
      at.retryAfter = std::max(at.retryAfter, pr.retryAfter);
    }
    at.scope.Cancel();
    at.pump->DropStdout();
    return;
  }
  if (!pr.errorText.empty()) {
    std::string text = at.scrub->String(StripAnsi(base::TrimSpace(pr.errorText)));
    std::lock_guard lk(at.mu);
    at.resultError = std::move(text);
  }
  // Text chunks of a tool's JSON stream are scrubbed as one text per
  // message: a key split across chunks is held back until it is whole.
  std::optional<std::string> chunk;
  if (pr.json && !pr.approval && (pr.kind == "text_delta" || pr.kind == "thinking")) {
    if (auto it = pr.payload.find("text"); it != pr.payload.end() && it->value().is_string()) {
      chunk.emplace(it->value().get_string());
      pr.payload.erase(it);
    }
  }
  if (!chunk || at.delta.kind != pr.kind) FlushDelta(run, at);
  json::object payload = at.scrub->Map(pr.payload);
  if (chunk) {
    at.delta.kind = pr.kind;
    std::string released = at.scrub->Delta(at.delta, *chunk);
    if (released.empty() && (!chunk->empty() || at.delta.joiner.Holding())) return;
    payload["text"] = std::move(released);
  }
  if (pr.approval) {
    HITLOutcome out = HandleHITL(run, at, *pr.approval, payload);
    if (out.taken && at.stdinOpen) {
      std::lock_guard lk(at.stdinMu);
      // A tool that closed its input has ended or will; its exit is reported.
      (void)at.proc->WriteStdin(HitlReplyLine(out.decision, out.note));
    }
    if (IsRejection(out.decision)) {
      at.scope.Cancel();
      at.pump->DropStdout();
    }
    return;
  }
  const bool is_done = pr.kind == "done";
  // A done event counts only once it is stored and published.
  if (Emit(sid, pr.kind, std::move(payload)) && is_done) {
    std::lock_guard lk(at.mu);
    at.doneSeen = true;
  }
}

void Engine::FlushDelta(Run& run, Attempt& at) {
  if (!at.delta.joiner.Holding()) return;
  std::string text = at.scrub->FlushDelta(at.delta);
  if (text.empty()) return;
  json::object p;
  p["text"] = std::move(text);
  // Emission is best effort, as for every event of the stream.
  (void)Emit(run.req.SessionID, at.delta.kind.empty() ? "text_delta" : at.delta.kind, std::move(p));
}

void Engine::StderrLine(Attempt& at, std::string_view raw) {
  std::string line = StripAnsi(raw);
  // Rate limits are looked for in every line, whatever block is open.
  const auto [limited, retry] = detectRateLimitText(base::TrimSpace(line));
  at.scrub->PemLine(at.errPem, line);
  const std::string_view t = base::TrimSpace(line);
  if (t.empty()) return;
  bool cancel = false;
  // The tools' known noise (input notes, warnings, stack frames) is never
  // the cause of a failure.
  const bool noise = !limited && isStderrNoise(t);
  std::string limit_line = limited ? at.scrub->String(t) : std::string();
  {
    std::lock_guard lk(at.mu);
    if (limited) {
      at.rateLimited = true;
      at.retryAfter = std::max(at.retryAfter, retry);
      if (at.limitCause.empty()) at.limitCause = std::move(limit_line);
      cancel = true;
    }
    if (!noise && at.errLines.size() < kKeptStderrLines) at.errLines.emplace_back(t);
  }
  if (cancel) at.scope.Cancel();
}

}  // namespace orv::agentrun
