// Approvals, cost recording and event emission within a run.
#include <utility>

#include "internal/accounts/service.h"
#include "internal/agentrun/engine.h"
#include "internal/agentrun/engine_internal.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/nodestore/nodestore.h"

namespace orv::agentrun {

namespace json = boost::json;

std::string HitlReplyLine(std::string_view decision, std::string_view note) {
  std::string out = "{\"decision\":";
  base::AppendJsonString(out, decision, base::JsonMode::kHtmlSafe);
  out += ",\"note\":";
  base::AppendJsonString(out, note, base::JsonMode::kHtmlSafe);
  out += ",\"type\":\"hitl_response\"}\n";
  return out;
}

bool IsRejection(std::string_view decision) {
  const std::string d = base::AsciiLower(decision);
  return d == "reject" || d == "rejected";
}

bool IsApproval(std::string_view decision) {
  const std::string d = base::AsciiLower(decision);
  return d == "approve" || d == "approved";
}

void Engine::RemoveWaiter(const std::string& item_id) {
  std::lock_guard lk(mu_);
  hitl_waiters_.erase(item_id);
}

bool Engine::ResolveHITL(std::string_view item_id, std::string_view decision,
                         std::string_view note) {
  std::shared_ptr<DecisionQueue> q;
  {
    std::lock_guard lk(mu_);
    auto it = hitl_waiters_.find(item_id);
    if (it == hitl_waiters_.end()) return false;
    q = std::move(it->second);
    hitl_waiters_.erase(it);
  }
  q->TryPush(HITLDecision{std::string(decision), std::string(note)});
  return true;
}

base::Result<HITLAnswer> Engine::AnswerHITL(const base::Context& ctx, std::string_view item_id,
                                            std::string_view decision, std::string_view note) {
  if (store_ == nullptr) return base::Fail(kStoreRequired);
  // 1. Store the decision.
  ORV_TRY(item, store_->RespondHITL(ctx, item_id, decision, note));
  HITLAnswer answer;
  answer.item = item;
  // 2. Hand it to a run waiting for it.
  answer.unblocked = ResolveHITL(item.ID, item.Status, item.DecisionNote);
  // 3. The session's log, board and status.
  if (item.SessionID.empty()) return answer;
  json::object payload;
  payload["hitl_id"] = item.ID;
  payload["status"] = item.Status;
  payload["decision_note"] = item.DecisionNote;
  auto ev = store_->AppendEvent(ctx, item.SessionID, "hitl_request",
                                nodestore::EventPayload::Of(json::value(std::move(payload))));
  // The decision stands without its log line; the answer still reports it.
  if (ev) hub_->Publish(*ev);
  const bool rejected = item.Status == "rejected";
  if (rejected) {
    auto moved = store_->MoveCardsBySession(ctx, item.SessionID, "inbox");
    answer.cards_returned = moved ? *moved : 0;
  }
  // A live run owns its session's status (it may be a later attempt than
  // the one that asked).
  if (!answer.unblocked && !IsRunning(item.SessionID)) {
    auto s = store_->GetSession(ctx, item.SessionID);
    if (s && s->Status == "waiting_hitl") {
      // Best effort: the decision is stored either way, and a session left
      // "waiting_hitl" is ended as an interrupted run on the next start.
      (void)store_->UpdateSessionStatus(ctx, item.SessionID, rejected ? "cancelled" : "idle");
    }
  }
  return answer;
}

Engine::HITLOutcome Engine::HandleHITL(Run& run, Attempt& at, const parsedHITL& approval,
                                       const json::object& payload) {
  const std::string& sid = run.req.SessionID;
  json::object ev = payload;
  const std::string title = at.scrub->String(approval.Title);
  const std::string summary = at.scrub->String(approval.Summary);
  ev["title"] = title;
  if (!summary.empty()) ev["summary"] = summary;

  std::string item_id;
  if (store_ != nullptr) {
    nodestore::CreateHITLParams p;
    p.SessionID = sid;
    p.ProjectID = run.req.ProjectID;
    p.Kind = at.scrub->String(approval.Kind);  // the tool's text, like the title
    p.Title = title;
    p.Summary = summary;
    p.RiskLevel = approval.RiskLevel;
    if (auto item = store_->CreateHITL(base::Context::Background(), p)) {
      item_id = item->ID;
      ev["hitl_id"] = item_id;
    }
  }

  // A tool without the reply channel cannot be answered: its request is
  // recorded and shown, and the run goes on.
  const bool wait = approval.Wait && at.stdinOpen;
  std::shared_ptr<DecisionQueue> q;
  if (wait && !item_id.empty()) {
    q = std::make_shared<DecisionQueue>(1);
    {
      std::lock_guard lk(at.mu);
      at.hitlItems.push_back(item_id);
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        q->Close();
      } else {
        hitl_waiters_[item_id] = q;
      }
    }
    SetStatus(sid, "waiting_hitl");
  }
  // The item is stored; its log line is best effort.
  (void)Emit(sid, "hitl_request", std::move(ev));

  if (wait && item_id.empty()) {
    // The tool waits for an answer that nobody can give: refuse at once
    // rather than leave it hanging until the deadline.
    return {"reject", "", true};
  }
  if (!q) return {};

  auto approved = [&](HITLOutcome out) {
    if (IsApproval(out.decision)) SetStatus(sid, "running");
    return out;
  };

  // An answer stored before the waiter existed would otherwise be lost.
  if (store_ != nullptr) {
    if (auto item = store_->GetHITL(base::Context::Background(), item_id);
        item && (item->Status == "approved" || item->Status == "rejected")) {
      RemoveWaiter(item_id);
      if (auto d = q->TryPop()) return approved({d->Decision, d->Note, true});
      return approved({item->Status, item->DecisionNote, true});
    }
  }

  DecisionQueue::PopStatus st{};
  std::optional<HITLDecision> d;
  if (at.pump != nullptr) {
    // The attempt's loop keeps reading the tool's standard error and
    // watching its exit and the run's end while the request waits.
    base::Pump* pump = at.pump;
    q->SetNotify([pump] { pump->Wake(); });
    pump->Hold([&] { return q->Size() > 0 || q->Closed() || at.waitScope.Done(); });
    q->SetNotify(nullptr);
    d = q->TryPop();
    st = d ? DecisionQueue::PopStatus::kItem
           : (q->Closed() ? DecisionQueue::PopStatus::kClosed : DecisionQueue::PopStatus::kCancelled);
  } else {
    d = q->Pop(at.waitScope, &st);
  }
  RemoveWaiter(item_id);
  if (d) return approved({d->Decision, d->Note, true});
  if (st == DecisionQueue::PopStatus::kClosed) return {"reject", "", true};
  if (!at.scope.Done()) {
    // The tool ended while its request waited: the rest of its output is
    // still read and the run ends with the tool's own outcome.
    SetStatus(sid, "running");
    return {};
  }
  return {"reject", "", false};
}

void Engine::CloseUnanswered(std::string_view session_id, const std::vector<std::string>& item_ids,
                             std::string_view note) {
  if (store_ == nullptr) return;
  for (const std::string& id : item_ids) {
    // Guarded like an answer: an item decided meanwhile keeps its decision.
    auto item = store_->RespondHITL(base::Context::Background(), id, "rejected", note);
    if (!item) continue;
    json::object payload;
    payload["hitl_id"] = item->ID;
    payload["status"] = item->Status;
    payload["decision_note"] = item->DecisionNote;
    // The item is closed; its log line is best effort.
    (void)Emit(session_id, "hitl_request", std::move(payload));
  }
}

base::Result<> Engine::RecordCost(std::string_view session_id, int64_t cents) {
  if (store_ != nullptr) {
    // The session's running total is informational; the budget check below uses the accounts.
    (void)store_->AddSessionCost(base::Context::Background(), session_id, cents);
  }
  if (accts_ != nullptr) {
    auto ok = accts_->RecordAndCheck(session_id, cents);
    if (!ok) {
      if (isBudgetErr(ok.error())) {
        return base::Fail(base::Error(kAgentBudgetExceeded).Wrap(ok.error().message()));
      }
      return ok;
    }
  }
  return {};
}

base::Result<nodestore::SessionEvent> Engine::Emit(std::string_view session_id,
                                                   std::string_view kind, json::object payload) {
  std::shared_ptr<nodestore::SessionEvent> ev;
  if (store_ != nullptr) {
    ORV_TRY(stored, store_->AppendEvent(base::Context::Background(), session_id, kind,
                                      nodestore::EventPayload::Of(json::value(std::move(payload)))));
    ev = std::make_shared<nodestore::SessionEvent>(std::move(stored));
  } else {
    ORV_TRY(text, base::EncodeJson(json::value(std::move(payload))));
    ev = std::make_shared<nodestore::SessionEvent>();
    ev->SessionID = std::string(session_id);
    ev->Kind = std::string(kind);
    ev->PayloadJSON = std::move(text);
    ev->CreatedAt = nodestore::NowMS();
  }
  hub_->Publish(EventPtr(ev));
  return *ev;
}

}  // namespace orv::agentrun
