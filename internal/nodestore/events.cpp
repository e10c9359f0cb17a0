// Session events: the bounded log of each session.

#include <boost/json/value.hpp>
#include <string>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/nodestore/internal.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/sqlite.h"

namespace orv::nodestore {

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
      NODESTORE_TRY(text, base::EncodeJson(*payload.value_, base::JsonMode::kHtmlSafe));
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

  NODESTORE_TRY(h, db_->Acquire(ctx));
  // The insert, the touch of the session and the pruning share one commit;
  // the event is stored when that commit succeeds.
  NODESTORE_TRY(tx, h.Begin());
  {
    NODESTORE_TRY(st, h.Prepare(
                          "INSERT INTO session_events (session_id, kind, payload_json, created_at) "
                          "VALUES (?1, ?2, ?3, ?4)"));
    st.Bind(1, ev.SessionID).Bind(2, ev.Kind).Bind(3, ev.PayloadJSON).Bind(4, ev.CreatedAt);
    NODESTORE_CHECK(st.Run());
  }
  ev.Seq = h.LastInsertRowid();
  // From here on the event is in; the caller's context no longer stops the
  // bookkeeping, whose failures are ignored (pruning catches up next time).
  h.DetachContext();
  // A session already touched in this millisecond is left as it is: the
  // same value, without rewriting its row and index pages.
  if (auto st = h.Prepare(
          "UPDATE sessions SET updated_at = ?1 WHERE id = ?2 AND updated_at <> ?1")) {
    st->Bind(1, ev.CreatedAt).Bind(2, ev.SessionID);
    (void)st->Run();
  }
  if (auto st = h.Prepare(
          "DELETE FROM session_events WHERE session_id = ?1 AND seq < "
          "(SELECT seq FROM session_events WHERE session_id = ?1 "
          "ORDER BY seq DESC LIMIT 1 OFFSET 499)")) {
    st->Bind(1, ev.SessionID);
    (void)st->Run();
  }
  NODESTORE_CHECK(tx.Commit());
  if (ev.Seq % kCheckpointEvery == 0) {
    if (auto st = h.Prepare("PRAGMA wal_checkpoint(TRUNCATE)")) (void)st->Run();
  }
  return ev;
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
  NODESTORE_TRY(h, db_->Acquire(ctx));
  NODESTORE_TRY(st, h.Prepare(
                        "SELECT seq, session_id, kind, payload_json, created_at FROM session_events "
                        "WHERE session_id = ?1 AND seq > ?2 ORDER BY seq ASC LIMIT ?3"));
  st.Bind(1, session_id).Bind(2, after_seq).Bind(3, static_cast<int64_t>(limit));
  std::vector<SessionEvent> out;
  for (;;) {
    NODESTORE_TRY(row, st.Step());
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
