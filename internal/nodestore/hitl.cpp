// Approval items and board cards.

#include <string>

#include "internal/base/text.h"
#include "internal/nodestore/internal.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/rows.h"
#include "internal/nodestore/sqlite.h"
#include "pkg/orvproto/validate.h"

namespace orv::nodestore {

namespace {

// Stores approval items and board cards as SQLite rows and reads them back. The create methods
// trim their input, fill in defaults and check it before they wait for a database handle. Writing
// methods take their handle from Acquire, reading ones from AcquireRead. The Locked helpers work
// on a handle the caller already holds, so a method can change a row and read it back without
// giving the handle up. An approval item leaves the pending status once and for good, while a card
// may change lanes any number of times.
bool ValidRisk(std::string_view r) {
  return r == "low" || r == "medium" || r == "high" || r == "critical";
}

// A title of 1 to 512 bytes after trimming, without NUL.
bool ValidTitle(std::string_view t) { return !t.empty() && detail::Fits(t, kMaxNameBytes); }

// Returns an invalid-argument error with the given text when the value does not fit. An empty
// value passes, because the ids checked here are optional.
base::Result<> CheckField(std::string_view value, std::string_view what) {
  if (!detail::Fits(value, kMaxFieldBytes)) return base::Fail(detail::Invalid(what));
  return {};
}

}  // namespace

namespace detail {

// Does not acquire a handle itself, so RespondHITL can call it while holding the one it updated
// with. The SQL text is built on the first call and reused; a missing row becomes kNotFound.
base::Result<HITLItem> GetHITLLocked(sql::Handle& h, std::string_view id) {
  static const std::string sql = SelectRows<HITLItem>(" WHERE id = ?1");
  ORV_TRY(st, h.Prepare(sql));
  st.Bind(1, id);
  ORV_TRY(row, st.Step());
  if (!row) return base::Fail(kNotFound);
  return ReadRow<HITLItem>(st);
}

// Serves GetCard on a read handle and MoveCard on the write handle of its update, with kNotFound
// when no row has the id.
base::Result<BoardCard> GetCardLocked(sql::Handle& h, std::string_view id) {
  static const std::string sql = SelectRows<BoardCard>(" WHERE id = ?1");
  ORV_TRY(st, h.Prepare(sql));
  st.Bind(1, id);
  ORV_TRY(row, st.Step());
  if (!row) return base::Fail(kNotFound);
  return ReadRow<BoardCard>(st);
}

}  // namespace detail

// ---- approval items ----

base::Result<HITLItem> Store::CreateHITL(const base::Context& ctx, const CreateHITLParams& p) {
  HITLItem it;
  it.Title = std::string(base::TrimSpace(p.Title));
  if (!ValidTitle(it.Title)) return base::Fail(detail::Invalid("invalid hitl title"));
  // A summary that is too long is shortened at a character boundary and not refused, unlike the
  // title.
  it.Summary = std::string(base::CutUtf8(base::TrimSpace(p.Summary), kMaxSummaryBytes));
  std::string_view kind = base::TrimSpace(p.Kind);
  it.Kind = kind.empty() ? "approval" : std::string(kind);
  // Lower case comes before the check, so "  HIGH " is stored as "high". A refused value is quoted
  // in the error in its trimmed, lower-case form.
  std::string risk = base::AsciiLower(base::TrimSpace(p.RiskLevel));
  if (risk.empty()) risk = "medium";
  if (!ValidRisk(risk)) {
    return base::Fail(detail::Invalid("invalid risk_level " + base::Quote(risk)));
  }
  it.RiskLevel = std::move(risk);
  it.SessionID = std::string(base::TrimSpace(p.SessionID));
  it.ProjectID = std::string(base::TrimSpace(p.ProjectID));
  ORV_RETURN_IF_ERROR(CheckField(it.Kind, "invalid hitl kind"));
  ORV_RETURN_IF_ERROR(CheckField(it.SessionID, "invalid hitl session_id"));
  ORV_RETURN_IF_ERROR(CheckField(it.ProjectID, "invalid hitl project_id"));
  it.ID = NewID("hitl");
  it.CreatedAt = NowMS();
  // RespondHITL updates only rows with exactly this status, so a new item has to start with it to
  // be decidable.
  it.Status = "pending";
  it.DecidedAt = 0;

  ORV_TRY(h, db_->Acquire(ctx));
  static const std::string sql = detail::InsertRow<HITLItem>("");
  ORV_TRY(st, h.Prepare(sql));
  detail::BindRow(st, it);
  ORV_RETURN_IF_ERROR(st.Run());
  return it;
}

base::Result<HITLItem> Store::GetHITL(const base::Context& ctx, std::string_view id) {
  ORV_TRY(h, db_->AcquireRead(ctx));
  return detail::GetHITLLocked(h, id);
}

base::Result<std::vector<HITLItem>> Store::ListHITL(const base::Context& ctx,
                                                    std::string_view project_id,
                                                    std::string_view status) {
  // A filter of blanks only counts as no filter, so two blank arguments list every item.
  std::string_view project = base::TrimSpace(project_id);
  std::string_view st_filter = base::TrimSpace(status);
  // The condition is made only of these fixed fragments; values are bound.
  std::string sql = detail::SelectRows<HITLItem>("");
  std::string where;
  if (!project.empty()) where += "project_id = ?";
  if (!st_filter.empty()) {
    if (!where.empty()) where += " AND ";
    where += "status = ?";
  }
  if (!where.empty()) sql += " WHERE " + where;
  // Items created in the same millisecond share created_at; the id then settles their order, so
  // repeated listings agree.
  sql += " ORDER BY created_at DESC, id ASC";

  ORV_TRY(h, db_->AcquireRead(ctx));
  ORV_TRY(st, h.Prepare(sql));
  // Plain question marks are numbered from left to right, so the values must be bound in the order
  // the conditions were added. With only a status given, the status is parameter 1.
  int idx = 0;
  if (!project.empty()) st.Bind(++idx, project);
  if (!st_filter.empty()) st.Bind(++idx, st_filter);
  std::vector<HITLItem> out;
  for (;;) {
    ORV_TRY(row, st.Step());
    if (!row) break;
    out.push_back(detail::ReadRow<HITLItem>(st));
  }
  return out;
}

base::Result<HITLItem> Store::RespondHITL(const base::Context& ctx, std::string_view id,
                                          std::string_view decision, std::string_view note) {
  std::string d = base::AsciiLower(base::TrimSpace(decision));
  std::string status;
  if (d == "approve" || d == "approved") {
    status = "approved";
  } else if (d == "reject" || d == "rejected") {
    status = "rejected";
  } else {
    return base::Fail(detail::Invalid("decision must be approve or reject"));
  }
  std::string_view n = base::CutUtf8(base::TrimSpace(note), kMaxNoteBytes);
  // Taken before waiting for the handle, so decided_at is the time of the call and not the time
  // the update got its turn.
  int64_t now = NowMS();

  ORV_TRY(h, db_->Acquire(ctx));
  {
    // One guarded statement: of concurrent decisions exactly one applies.
    ORV_TRY(st, h.Prepare(
                          "UPDATE hitl_items SET status = ?1, decision_note = ?2, decided_at = ?3 "
                          "WHERE id = ?4 AND status = 'pending'"));
    st.Bind(1, status).Bind(2, n).Bind(3, now).Bind(4, id);
    ORV_RETURN_IF_ERROR(st.Run());
  }
  bool changed = h.Changes() > 0;
  // An update that changed nothing means either an unknown id or an item already decided. Reading
  // the row tells them apart: without a row this returns kNotFound, otherwise the next line
  // reports the earlier decision.
  ORV_TRY(item, detail::GetHITLLocked(h, id));
  if (!changed) return base::Fail(kHITLAlreadyDecided);
  return std::move(item);
}

// ---- board cards ----

base::Result<BoardCard> Store::CreateCard(const base::Context& ctx, const CreateCardParams& p) {
  BoardCard c;
  c.Title = std::string(base::TrimSpace(p.Title));
  if (!ValidTitle(c.Title)) return base::Fail(detail::Invalid("invalid card title"));
  c.Body = std::string(base::CutUtf8(base::TrimSpace(p.Body), kMaxSummaryBytes));
  std::string_view lane = base::TrimSpace(p.Lane);
  c.Lane = lane.empty() ? "inbox" : std::string(lane);
  // The default is filled in first, so a blank lane passes as "inbox", while an unknown name is
  // refused before the database is touched.
  ORV_RETURN_IF_ERROR(orvproto::ValidateLane(c.Lane));
  c.ProjectID = std::string(base::TrimSpace(p.ProjectID));
  c.SessionID = std::string(base::TrimSpace(p.SessionID));
  c.BotID = std::string(base::TrimSpace(p.BotID));
  ORV_RETURN_IF_ERROR(CheckField(c.BotID, "invalid card bot_id"));

  ORV_TRY(h, db_->Acquire(ctx));
  if (!c.SessionID.empty()) {
    // The session is looked up on the same handle that later inserts the card. An unknown session
    // ends the call here with the lookup's error.
    ORV_TRY(sess, detail::GetSessionLocked(h, c.SessionID));
    if (c.ProjectID.empty()) {
      // A card with a session takes over that session's project, so the two cannot disagree; a
      // different project given by the caller is refused below.
      c.ProjectID = sess.ProjectID;
    } else if (c.ProjectID != sess.ProjectID) {
      return base::Fail(detail::Invalid("session does not belong to project"));
    }
  } else {
    // Without a session the project id is only checked for its form; no lookup confirms that the
    // project exists. With a session it equals the stored one and needs no check.
    ORV_RETURN_IF_ERROR(CheckField(c.ProjectID, "invalid card project_id"));
  }
  c.ID = NewID("crd");
  // One clock reading serves both fields, so a card that was never moved has equal times.
  c.CreatedAt = c.UpdatedAt = NowMS();
  static const std::string sql = detail::InsertRow<BoardCard>("");
  ORV_TRY(st, h.Prepare(sql));
  detail::BindRow(st, c);
  ORV_RETURN_IF_ERROR(st.Run());
  return c;
}

base::Result<BoardCard> Store::GetCard(const base::Context& ctx, std::string_view id) {
  ORV_TRY(h, db_->AcquireRead(ctx));
  return detail::GetCardLocked(h, id);
}

base::Result<std::vector<BoardCard>> Store::ListCards(const base::Context& ctx,
                                                      std::string_view project_id) {
  std::string_view project = base::TrimSpace(project_id);
  ORV_TRY(h, db_->AcquireRead(ctx));
  static const std::string every = detail::SelectRows<BoardCard>(" ORDER BY updated_at DESC, id ASC");
  static const std::string of_project =
      detail::SelectRows<BoardCard>(" WHERE project_id = ?1 ORDER BY updated_at DESC, id ASC");
  // Only the second statement has a parameter, which is why the bind below depends on the same
  // condition.
  ORV_TRY(st, h.Prepare(project.empty() ? every : of_project));
  if (!project.empty()) st.Bind(1, project);
  std::vector<BoardCard> out;
  for (;;) {
    ORV_TRY(row, st.Step());
    if (!row) break;
    out.push_back(detail::ReadRow<BoardCard>(st));
  }
  return out;
}

base::Result<BoardCard> Store::MoveCard(const base::Context& ctx, std::string_view id,
                                        std::string_view lane) {
  // The lane is checked as given, without trimming, so " done" is refused here although CreateCard
  // would accept it.
  ORV_RETURN_IF_ERROR(orvproto::ValidateLane(lane));
  int64_t now = NowMS();
  ORV_TRY(h, db_->Acquire(ctx));
  {
    ORV_TRY(st, h.Prepare("UPDATE board_cards SET lane = ?1, updated_at = ?2 WHERE id = ?3"));
    st.Bind(1, lane).Bind(2, now).Bind(3, id);
    ORV_RETURN_IF_ERROR(st.Run());
  }
  // SQLite counts the rows an UPDATE matches even if the values stay the same. Moving a card to
  // its current lane therefore succeeds and renews updated_at, and zero means that no card has
  // this id.
  if (h.Changes() == 0) return base::Fail(kNotFound);
  return detail::GetCardLocked(h, id);
}

base::Result<int64_t> Store::MoveCardsBySession(const base::Context& ctx,
                                                std::string_view session_id,
                                                std::string_view lane) {
  // Cards without a session have an empty SessionID, so an empty id would otherwise select all of
  // them. This return comes before the lane check, so a blank id gives 0 even with an unknown
  // lane.
  if (base::TrimSpace(session_id).empty()) return int64_t{0};
  ORV_RETURN_IF_ERROR(orvproto::ValidateLane(lane));
  int64_t now = NowMS();
  ORV_TRY(h, db_->Acquire(ctx));
  ORV_TRY(st, h.Prepare(
                        "UPDATE board_cards SET lane = ?1, updated_at = ?2 WHERE session_id = ?3"));
  st.Bind(1, lane).Bind(2, now).Bind(3, session_id);
  ORV_RETURN_IF_ERROR(st.Run());
  // The number of cards moved; a session without cards gives 0 and no error, unlike MoveCard with
  // an unknown id.
  return h.Changes();
}

}  // namespace orv::nodestore
