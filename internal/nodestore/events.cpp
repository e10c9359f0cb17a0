// Session events: the bounded log of each session.

#include <boost/json/value.hpp>
#include <condition_variable>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/nodestore/internal.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/sqlite.h"

namespace orv::nodestore {

// Most events one commit takes from the queue.
constexpr std::size_t kMaxAppendBatch = 64;

struct Store::PendingAppend {
  SessionEvent event;  // everything but Seq
  bool done = false;   // under the writer's lock
  std::condition_variable cv;  // notified under that lock when done
  base::Result<SessionEvent> result = base::Fail(ErrCanceled);
};

base::Result<SessionEvent> Store::AppendEvent(const base::Context& ctx,
                                              std::string_view session_id, std::string_view kind,
                                              const EventPayload& payload) {
  std::string_view k = base::TrimSpace(kind);
  if (session_id.empty() || k.empty()) {
    return base::Fail(detail::Invalid("session_id and kind required"));
  }
  SessionEvent ev;
  switch (payload.form_) {
    case EventPayload::Form::kAbsent:
      break;
    case EventPayload::Form::kRaw:
      ev.PayloadJSON = payload.raw_;
      if (!ev.PayloadJSON.empty() && !base::ParseJson(ev.PayloadJSON)) {
        return base::Fail(detail::Invalid("invalid json payload"));
      }
      break;
    case EventPayload::Form::kValue: {
      ORV_TRY(text, base::EncodeJson(*payload.value_, base::JsonMode::kHtmlSafe));
      ev.PayloadJSON = std::move(text);
      break;
    }
  }
  if (ev.PayloadJSON.empty()) ev.PayloadJSON = "{}";
  if (ev.PayloadJSON.size() > kMaxPayloadBytes) {
    return base::Fail(detail::Invalid("payload too large"));
  }
  ev.SessionID = std::string(session_id);
  ev.Kind = std::string(k);
  ev.CreatedAt = NowMS();

  // An already finished context writes nothing.
  if (ctx.Done()) return base::Fail(base::ContextError(ctx));
  auto req = std::make_shared<PendingAppend>();
  req->event = std::move(ev);
  db_->WithLock([&] { pending_.push_back(req); });
  auto is_done = [&] { return req->done; };
  auto h = db_->AcquireUnless(ctx, is_done, req->cv);
  if (!h) {
    // Still queued: withdraw it. Already taken by the current writer: its
    // outcome is on the way.
    bool withdrawn = false;
    db_->WithLock([&] {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (*it == req) {
          pending_.erase(it);
          withdrawn = true;
          break;
        }
      }
    });
    if (withdrawn) return base::Fail(std::move(h).error());
    db_->WaitUntil(req->cv, is_done);
    return std::move(req->result);
  }
  if (*h) {
    // Write batches until this call's own event is among the written: only
    // the holder of the connection takes from the queue, so it is there.
    for (;;) {
      std::vector<std::shared_ptr<PendingAppend>> batch;
      bool own_done = false;
      db_->WithLock([&] {
        own_done = req->done;
        while (!own_done && !pending_.empty() && batch.size() < kMaxAppendBatch) {
          batch.push_back(std::move(pending_.front()));
          pending_.pop_front();
        }
      });
      if (batch.empty()) break;
      WriteAppendsLocked(**h, batch);
    }
    h->reset();  // gives the connection back
  }
  // Written by this call or by whoever held the connection before.
  db_->WaitUntil(req->cv, is_done);
  return std::move(req->result);
}

void Store::WriteAppendsLocked(sql::Handle& h,
                               std::vector<std::shared_ptr<PendingAppend>>& batch) {
  // The writes of the batch run to their end whatever the callers' contexts
  // do: each caller has already been promised an outcome.
  h.DetachContext();
  auto finish = [&](auto&& outcome_of) {
    db_->WithLock([&] {
      for (auto& r : batch) {
        r->result = outcome_of(*r);
        r->done = true;
        r->cv.notify_all();
      }
    });
  };
  auto tx = h.Begin();
  if (!tx) {
    finish([&](PendingAppend&) -> base::Result<SessionEvent> { return base::Fail(tx.error()); });
    return;
  }
  const bool isolate = batch.size() > 1;
  std::vector<base::Result<int64_t>> seqs;
  seqs.reserve(batch.size());
  for (auto& r : batch) {
    // With several events in one commit each gets a savepoint, so that one
    // refused insert (an unknown session) leaves the others in.
    if (isolate) {
      // Without the savepoint the insert still runs; a refusal then fails the batch.
      if (auto sp = h.Prepare("SAVEPOINT append_event")) (void)sp->Run();
    }
    base::Result<> ins = [&]() -> base::Result<> {
      ORV_TRY(st, h.Prepare(
                            "INSERT INTO session_events (session_id, kind, payload_json, "
                            "created_at) VALUES (?1, ?2, ?3, ?4)"));
      const SessionEvent& e = r->event;
      st.Bind(1, e.SessionID).Bind(2, e.Kind).Bind(3, e.PayloadJSON).Bind(4, e.CreatedAt);
      return st.Run();
    }();
    if (ins) {
      seqs.emplace_back(h.LastInsertRowid());
    } else {
      seqs.emplace_back(base::Fail(ins.error()));
      if (isolate) {
        if (auto sp = h.Prepare("ROLLBACK TO append_event")) (void)sp->Run();
      }
    }
    if (isolate) {
      if (auto sp = h.Prepare("RELEASE append_event")) (void)sp->Run();
    }
  }
  if (!isolate && !seqs[0]) {
    tx->Rollback();
    finish([&](PendingAppend&) -> base::Result<SessionEvent> { return base::Fail(seqs[0].error()); });
    return;
  }
  // Touch each session with the time of its last event and keep its newest
  // 500; failures are ignored (pruning catches up at the next event).
  std::vector<std::pair<std::string_view, int64_t>> sessions;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!seqs[i]) continue;
    const SessionEvent& e = batch[i]->event;
    bool seen = false;
    for (auto& [id, at] : sessions) {
      if (id == e.SessionID) {
        at = e.CreatedAt;
        seen = true;
      }
    }
    if (!seen) sessions.emplace_back(e.SessionID, e.CreatedAt);
  }
  for (const auto& [id, at] : sessions) {
    // A session already touched in this millisecond is left as it is: the
    // same value, without rewriting its row and index pages.
    if (auto st = h.Prepare(
            "UPDATE sessions SET updated_at = ?1 WHERE id = ?2 AND updated_at <> ?1")) {
      st->Bind(1, at).Bind(2, id);
      // Best effort: only the session's updated_at is behind when it fails.
      (void)st->Run();
    }
    if (auto st = h.Prepare(
            "DELETE FROM session_events WHERE session_id = ?1 AND seq < "
            "(SELECT seq FROM session_events WHERE session_id = ?1 "
            "ORDER BY seq DESC LIMIT 1 OFFSET 499)")) {
      st->Bind(1, id);
      // Best effort: only the session's updated_at is behind when it fails.
      (void)st->Run();
    }
  }
  auto committed = tx->Commit();
  bool checkpoint = false;
  for (const auto& seq : seqs) {
    if (seq && *seq % kCheckpointEvery == 0) checkpoint = true;
  }
  // The checkpoint runs on its own connection, off this path: the callers
  // of the batch do not wait for its syncs.
  if (committed && checkpoint) db_->RequestCheckpoint(h);
  std::size_t i = 0;
  finish([&](PendingAppend& r) -> base::Result<SessionEvent> {
    const auto& seq = seqs[i++];
    if (!committed) return base::Fail(committed.error());
    if (!seq) return base::Fail(seq.error());
    SessionEvent e = std::move(r.event);
    e.Seq = *seq;
    return e;
  });
}

base::Result<std::vector<SessionEvent>> Store::ListEvents(const base::Context& ctx,
                                                          std::string_view session_id,
                                                          int64_t after_seq, int limit) {
  if (base::TrimSpace(session_id).empty()) {
    return base::Fail(detail::Invalid("session_id required"));
  }
  if (after_seq < 0) after_seq = 0;
  if (limit <= 0) limit = kDefaultEventPage;
  if (limit > kMaxEventPage) limit = kMaxEventPage;
  ORV_TRY(h, db_->AcquireRead(ctx));
  ORV_TRY(st, h.Prepare(
                        "SELECT seq, session_id, kind, payload_json, created_at FROM session_events "
                        "WHERE session_id = ?1 AND seq > ?2 ORDER BY seq ASC LIMIT ?3"));
  st.Bind(1, session_id).Bind(2, after_seq).Bind(3, static_cast<int64_t>(limit));
  std::vector<SessionEvent> out;
  for (;;) {
    ORV_TRY(row, st.Step());
    if (!row) break;
    SessionEvent ev;
    ev.Seq = st.Int(0);
    ev.SessionID = st.Text(1);
    ev.Kind = st.Text(2);
    ev.PayloadJSON = st.Text(3);
    ev.CreatedAt = st.Int(4);
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace orv::nodestore
