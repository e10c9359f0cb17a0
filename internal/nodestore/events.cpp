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
// Sessions whose logs the writer keeps track of at most.
constexpr std::size_t kMaxKnownLogs = 1024;

namespace {

// Keeps the newest events of a session to which this commit added some;
// false when what is known of its log is no longer sure.
bool PruneLocked(sql::Handle& h, std::string_view session_id, int64_t added,
                 detail::SessionLogs::Log& log) {
  // Known log: it held count events from oldest on before this commit added
  // some, so the ones to delete are its oldest beyond the limit. The oldest
  // is checked before anything is deleted and the deleted rows are counted
  // after; any mismatch falls back to reading the log.
  if (log.count > 0) {
    const int64_t count = log.count + added;
    if (count <= kEventsKeptPerSession) {
      log.count = count;
      return true;
    }
    const int64_t drop = count - kEventsKeptPerSession;
    int64_t first = 0, keep_from = 0, seen = 0;
    if (auto st = h.Prepare("SELECT seq FROM session_events WHERE session_id = ?1 "
                            "ORDER BY seq ASC LIMIT ?2")) {
      st->Bind(1, session_id).Bind(2, drop + 1);
      for (;;) {
        auto row = st->Step();
        if (!row || !*row) break;
        if (seen == 0) first = st->Int(0);
        keep_from = st->Int(0);
        ++seen;
      }
    }
    if (seen == drop + 1 && first == log.oldest) {
      if (auto st = h.Prepare("DELETE FROM session_events WHERE session_id = ?1 AND seq < ?2")) {
        st->Bind(1, session_id).Bind(2, keep_from);
        if (st->Run() && h.Changes() == drop) {
          log.oldest = keep_from;
          log.count = kEventsKeptPerSession;
          return true;
        }
      }
    }
  }
  // Unknown log: find the oldest of its newest 500 and delete what is older.
  int64_t count = 0, oldest = 0;
  {
    auto st = h.Prepare(
        "SELECT count(*), min(seq) FROM (SELECT seq FROM session_events WHERE session_id = ?1 "
        "ORDER BY seq DESC LIMIT 500)");
    if (!st) return false;
    st->Bind(1, session_id);
    auto row = st->Step();
    if (!row || !*row) return false;
    count = st->Int(0);
    oldest = st->Int(1);
  }
  if (count >= kEventsKeptPerSession) {
    auto st = h.Prepare("DELETE FROM session_events WHERE session_id = ?1 AND seq < ?2");
    if (!st) return false;
    st->Bind(1, session_id).Bind(2, oldest);
    if (!st->Run()) return false;
  }
  log.oldest = oldest;
  log.count = count;
  return count > 0;
}

}  // namespace

struct Store::PendingAppend {
  SessionEvent event;  // everything but Seq
  bool done = false;   // under the writer's lock
  std::condition_variable cv;  // notified under that lock when done
  base::Result<SessionEvent> result = base::Fail(kCanceled);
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
  // What is known of the logs holds only if nothing else wrote since the
  // last append: no other statement on this connection, no commit of
  // another connection.
  detail::SessionLogs& known = *logs_;
  int64_t version = -1;
  if (auto st = h.Prepare("PRAGMA data_version")) {
    if (auto row = st->Step(); row && *row) version = st->Int(0);
  }
  if (version < 0 || version != known.version || h.TotalChanges() != known.changes) {
    known.logs.clear();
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
  struct Touched {
    std::string_view id;
    int64_t at;
    int64_t added;
  };
  std::vector<Touched> sessions;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!seqs[i]) continue;
    const SessionEvent& e = batch[i]->event;
    bool seen = false;
    for (auto& t : sessions) {
      if (t.id == e.SessionID) {
        t.at = e.CreatedAt;
        ++t.added;
        seen = true;
      }
    }
    if (!seen) sessions.push_back({e.SessionID, e.CreatedAt, 1});
  }
  // Entries for sessions long gone are dropped now and then.
  if (known.logs.size() + sessions.size() > kMaxKnownLogs) known.logs.clear();
  for (const auto& t : sessions) {
    auto it = known.logs.find(t.id);
    // A session already touched in this millisecond is left as it is: the
    // same value, without rewriting its row and index pages.
    int64_t touched = -1;
    if (it != known.logs.end() && it->second.touched_at == t.at) {
      touched = t.at;
    } else if (auto st = h.Prepare(
                   "UPDATE sessions SET updated_at = ?1 WHERE id = ?2 AND updated_at <> ?1")) {
      st->Bind(1, t.at).Bind(2, t.id);
      if (st->Run()) touched = t.at;
    }
    if (it == known.logs.end()) {
      it = known.logs.emplace(std::string(t.id), detail::SessionLogs::Log{}).first;
    }
    it->second.touched_at = touched;
    if (!PruneLocked(h, t.id, t.added, it->second)) known.logs.erase(it);
  }
  auto committed = tx->Commit();
  if (committed) {
    known.changes = h.TotalChanges();
    known.version = version;
  } else {
    known.logs.clear();
    known.changes = -1;
  }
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
