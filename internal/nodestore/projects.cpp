// Projects and sessions.

#include <array>
#include <cstdlib>
#include <string>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/nodestore/internal.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/rows.h"
#include "internal/nodestore/sqlite.h"
#include "pkg/orvproto/validate.h"

namespace orv::nodestore {

namespace {

// Registers, looks up, lists and removes projects, and creates, lists and updates their sessions.
// Input is checked before the connection is taken, so a refused call writes nothing and file
// system checks do not hold up other users of the store. Writers then take the connection with
// Acquire and plain readers with AcquireRead. Helpers whose names end in Locked run on a handle
// the caller already holds, so a writer can look up a row in the middle of its own work. Updates
// and deletes by id learn from the change count, or from a missing RETURNING row, that nothing
// matched.
constexpr std::array<std::string_view, 6> kSessionStatuses = {
    "idle", "running", "waiting_hitl", "completed", "cancelled", "error"};

// Exact comparison, without trimming or case folding: "Running" and the empty string are refused.
// Defaults must be filled in before the call.
bool ValidSessionStatus(std::string_view s) {
  for (std::string_view v : kSessionStatuses) {
    if (s == v) return true;
  }
  return false;
}

// Compares the root as given, so only the canonical form stored by AddProject matches. AddProject
// takes kNotFound from here as leave to insert.
base::Result<Project> ProjectByPathLocked(sql::Handle& h, std::string_view root) {
  static const std::string sql = detail::SelectRows<Project>(" WHERE root_path = ?1");
  ORV_TRY(st, h.Prepare(sql));
  st.Bind(1, root);
  ORV_TRY(row, st.Step());
  if (!row) return base::Fail(kNotFound);
  return detail::ReadRow<Project>(st);
}

// The default node home of this user (~/.orv, links resolved), or empty when
// the home folder is unknown.
std::string DefaultNodeHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  // Resolves again after joining because .orv may itself be a link; the overlap test needs the
  // folder it finally leads to.
  return base::ResolvePath(base::JoinPath(base::ResolvePath(home), ".orv"));
}

// A free-form text of the caller (ids, kinds) that is stored as given:
// bounded and without NUL so that it reads back exactly.
base::Result<> CheckField(std::string_view value, std::string_view detail) {
  // The limit is inclusive and counts bytes, not characters: 512 bytes pass, 513 fail.
  if (!detail::Fits(value, kMaxFieldBytes)) return base::Fail(detail::Invalid(detail));
  return {};
}

}  // namespace

namespace detail {

base::Result<Project> GetProjectLocked(sql::Handle& h, std::string_view id) {
  static const std::string sql = SelectRows<Project>(" WHERE id = ?1");
  ORV_TRY(st, h.Prepare(sql));
  st.Bind(1, id);
  ORV_TRY(row, st.Step());
  if (!row) return base::Fail(kNotFound);
  return detail::ReadRow<Project>(st);
}

// Works on the caller's handle so that AddSessionCost can look up the row on the connection its
// update has just used.
base::Result<Session> GetSessionLocked(sql::Handle& h, std::string_view id) {
  static const std::string sql = SelectRows<Session>(" WHERE id = ?1");
  ORV_TRY(st, h.Prepare(sql));
  st.Bind(1, id);
  ORV_TRY(row, st.Step());
  if (!row) return base::Fail(kNotFound);
  return ReadRow<Session>(st);
}

}  // namespace detail

// ---- projects ----

base::Result<std::string> Store::ValidateProjectRoot(const base::Context& /*ctx*/,
                                                     std::string_view root) const {
  std::string_view r = base::TrimSpace(root);
  // C path functions stop at a NUL, so a root with one inside could be checked as a shorter path
  // than the one given.
  if (r.empty() || r.find('\0') != std::string_view::npos) {
    return base::Fail(detail::Invalid("empty project root"));
  }
  if (r.front() != '/') return base::Fail(detail::Invalid("project root must be absolute"));
  // The "." names the root itself as the working folder, so the result is the root in canonical
  // form. The overlap tests below must use it, not the caller's text, or a link could hide an
  // overlap.
  ORV_TRY(canon, orvproto::ValidateWorkdir(r, "."));
  if (base::PathsOverlap(canon, node_home_)) return base::Fail(kPathOverlapsNodeHome);
  // The store may have been opened on another home, so the user's default one is tested as well.
  // The test is skipped when HOME is unset or empty.
  std::string def = DefaultNodeHome();
  if (!def.empty() && base::PathsOverlap(canon, def)) return base::Fail(kPathOverlapsNodeHome);
  return std::move(canon);
}

base::Result<Project> Store::AddProject(const base::Context& ctx, std::string_view name,
                                        std::string_view root, std::string_view branch) {
  ORV_TRY(canon, ValidateProjectRoot(ctx, root));
  std::string n(base::TrimSpace(name));
  if (n.empty()) {
    // The root /srv/app gives the name "app".
    std::size_t slash = canon.rfind('/');
    n = slash == std::string::npos ? canon : canon.substr(slash + 1);
  }
  // Runs after the default is filled in, so a derived name obeys the same limit. A bad name or
  // branch fails even when the root is already registered.
  if (!detail::Fits(n, kMaxNameBytes)) return base::Fail(detail::Invalid("bad project name"));
  std::string b(base::TrimSpace(branch));
  if (b.empty()) b = "main";
  if (!detail::Fits(b, kMaxBranchBytes)) return base::Fail(detail::Invalid("bad default branch"));

  ORV_TRY(h, db_->Acquire(ctx));
  auto found = ProjectByPathLocked(h, canon);
  if (found) return std::move(*found);
  // Only kNotFound leads on to the insert; any other lookup error, such as a cancelled context,
  // goes back to the caller.
  if (!base::Is(found.error(), kNotFound)) return base::Fail(found.error());

  Project p;
  p.ID = NewID("prj");
  p.Name = std::move(n);
  p.RootPath = std::move(canon);
  p.DefaultBranch = std::move(b);
  p.CreatedAt = p.UpdatedAt = NowMS();
  {
    // A concurrent first registration of the same root (another process on
    // the same file) wins; this call then returns its project.
    static const std::string sql =
        detail::InsertRow<Project>(" ON CONFLICT(root_path) DO NOTHING");
    ORV_TRY(st, h.Prepare(sql));
    detail::BindRow(st, p);
    ORV_RETURN_IF_ERROR(st.Run());
  }
  // No change means the conflict clause skipped the insert. The new ID was then never stored, so
  // the winner's row is read back instead of returning p.
  if (h.Changes() == 0) return ProjectByPathLocked(h, p.RootPath);
  return p;
}

base::Result<Project> Store::GetProject(const base::Context& ctx, std::string_view id) {
  ORV_TRY(h, db_->AcquireRead(ctx));
  return detail::GetProjectLocked(h, id);
}

// Does not resolve links: a path that reaches a registered root through a symbolic link gives
// kNotFound.
base::Result<Project> Store::GetProjectByPath(const base::Context& ctx, std::string_view root) {
  ORV_TRY(h, db_->AcquireRead(ctx));
  return ProjectByPathLocked(h, root);
}

base::Result<std::vector<Project>> Store::ListProjects(const base::Context& ctx) {
  ORV_TRY(h, db_->AcquireRead(ctx));
  static const std::string sql = detail::SelectRows<Project>(" ORDER BY updated_at DESC, id ASC");
  ORV_TRY(st, h.Prepare(sql));
  std::vector<Project> out;
  for (;;) {
    ORV_TRY(row, st.Step());
    if (!row) break;
    out.push_back(detail::ReadRow<Project>(st));
  }
  return out;
}

// Items and cards go first because their subqueries find the project's sessions, which must still
// exist at that point. No statement here deletes sessions or events directly; that rests on the
// schema's foreign keys.
base::Result<> Store::RemoveProject(const base::Context& ctx, std::string_view id) {
  ORV_TRY(h, db_->Acquire(ctx));
  ORV_TRY(tx, h.Begin());
  {
    // Matches both ways, so an item with a blank project_id still goes when its session belongs to
    // the project. Both uses of ?1 share one binding.
    ORV_TRY(st, h.Prepare(
                          "DELETE FROM hitl_items WHERE project_id = ?1 OR session_id IN "
                          "(SELECT id FROM sessions WHERE project_id = ?1)"));
    st.Bind(1, id);
    ORV_RETURN_IF_ERROR(st.Run());
  }
  {
    ORV_TRY(st, h.Prepare(
                          "DELETE FROM board_cards WHERE project_id = ?1 OR session_id IN "
                          "(SELECT id FROM sessions WHERE project_id = ?1)"));
    st.Bind(1, id);
    ORV_RETURN_IF_ERROR(st.Run());
  }
  {
    ORV_TRY(st, h.Prepare("DELETE FROM projects WHERE id = ?1"));
    st.Bind(1, id);
    ORV_RETURN_IF_ERROR(st.Run());
  }
  // Counts only the last statement, the delete from projects. Zero means an unknown id, and the
  // rollback restores any items or cards the first two statements removed.
  if (h.Changes() == 0) {
    tx.Rollback();
    return base::Fail(kNotFound);
  }
  return tx.Commit();
}

// ---- sessions ----

base::Result<Session> Store::CreateSession(const base::Context& ctx,
                                           const CreateSessionParams& p) {
  ORV_TRY(proj, GetProject(ctx, base::TrimSpace(p.ProjectID)));
  Session s;
  std::string_view wt = base::TrimSpace(p.WorktreePath);
  if (wt.empty()) {
    // A blank path takes the stored root as it is, without checking the folder again.
    s.WorktreePath = proj.RootPath;
  } else {
    ORV_TRY(dir, orvproto::ValidateWorkdir(proj.RootPath, wt));
    s.WorktreePath = std::move(dir);
  }
  std::string_view agent = base::TrimSpace(p.AgentKind);
  s.AgentKind = agent.empty() ? "claude" : std::string(agent);
  std::string_view status = base::TrimSpace(p.Status);
  s.Status = status.empty() ? "idle" : std::string(status);
  if (!ValidSessionStatus(s.Status)) {
    return base::Fail(detail::Invalid("bad session status " + base::Quote(s.Status)));
  }
  // An overlong title is shortened, while the overlong fields checked below make the call fail.
  s.Title = std::string(base::CutUtf8(base::TrimSpace(p.Title), kMaxNameBytes));
  s.BotID = std::string(base::TrimSpace(p.BotID));
  s.AccountSlotID = std::string(base::TrimSpace(p.AccountSlotID));
  s.ImportedFrom = std::string(base::TrimSpace(p.ImportedFrom));
  ORV_RETURN_IF_ERROR(CheckField(s.AgentKind, "bad agent_kind"));
  ORV_RETURN_IF_ERROR(CheckField(s.BotID, "bad bot_id"));
  ORV_RETURN_IF_ERROR(CheckField(s.AccountSlotID, "bad account_slot_id"));
  ORV_RETURN_IF_ERROR(CheckField(s.ImportedFrom, "bad imported_from"));

  s.ID = NewID("ses");
  s.ProjectID = proj.ID;
  s.CreatedAt = s.UpdatedAt = NowMS();
  ORV_TRY(h, db_->Acquire(ctx));
  static const std::string sql = detail::InsertRow<Session>("");
  ORV_TRY(st, h.Prepare(sql));
  detail::BindRow(st, s);
  ORV_RETURN_IF_ERROR(st.Run());
  return s;
}

base::Result<Session> Store::GetSession(const base::Context& ctx, std::string_view id) {
  ORV_TRY(h, db_->AcquireRead(ctx));
  return detail::GetSessionLocked(h, id);
}

base::Result<std::vector<Session>> Store::ListSessions(const base::Context& ctx,
                                                       std::string_view project_id) {
  bool all = base::TrimSpace(project_id).empty();
  ORV_TRY(h, db_->AcquireRead(ctx));
  static const std::string every = detail::SelectRows<Session>(" ORDER BY updated_at DESC, id ASC");
  static const std::string of_project =
      detail::SelectRows<Session>(" WHERE project_id = ?1 ORDER BY updated_at DESC, id ASC");
  // Only the per-project query has a parameter, so the binding below is skipped for the full list.
  ORV_TRY(st, h.Prepare(all ? every : of_project));
  if (!all) st.Bind(1, project_id);
  std::vector<Session> out;
  for (;;) {
    ORV_TRY(row, st.Step());
    if (!row) break;
    out.push_back(detail::ReadRow<Session>(st));
  }
  return out;
}

base::Result<> Store::UpdateSessionStatus(const base::Context& ctx, std::string_view id,
                                          std::string_view status) {
  if (!ValidSessionStatus(status)) {
    return base::Fail(detail::Invalid("bad session status " + base::Quote(status)));
  }
  // Read before waiting for the connection, so updated_at marks the time of the call, not of the
  // write.
  int64_t now = NowMS();
  ORV_TRY(h, db_->Acquire(ctx));
  ORV_TRY(st, h.Prepare("UPDATE sessions SET status = ?1, updated_at = ?2 WHERE id = ?3"));
  st.Bind(1, status).Bind(2, now).Bind(3, id);
  ORV_RETURN_IF_ERROR(st.Run());
  // SQLite counts matched rows even when the values stay the same, so setting the current status
  // again succeeds and zero means an unknown id.
  if (h.Changes() == 0) return base::Fail(kNotFound);
  return {};
}

base::Result<> Store::UpdateSessionSlot(const base::Context& ctx, std::string_view id,
                                        std::string_view slot_id) {
  // A blank slot passes the check and is stored as empty text, which clears the session's slot.
  std::string_view slot = base::TrimSpace(slot_id);
  ORV_RETURN_IF_ERROR(CheckField(slot, "bad account_slot_id"));
  int64_t now = NowMS();
  ORV_TRY(h, db_->Acquire(ctx));
  ORV_TRY(st, h.Prepare(
                        "UPDATE sessions SET account_slot_id = ?1, updated_at = ?2 WHERE id = ?3"));
  st.Bind(1, slot).Bind(2, now).Bind(3, id);
  ORV_RETURN_IF_ERROR(st.Run());
  if (h.Changes() == 0) return base::Fail(kNotFound);
  return {};
}

base::Result<int64_t> Store::AddSessionCost(const base::Context& ctx, std::string_view id,
                                            int64_t cents) {
  // Also protects the guard in the statement below: subtracting a negative delta from the int64
  // maximum would itself overflow. Zero is allowed and only moves updated_at.
  if (cents < 0) return base::Fail(detail::Invalid("negative cost delta"));
  int64_t now = NowMS();
  ORV_TRY(h, db_->Acquire(ctx));
  {
    // The guard keeps the sum an integer: SQLite would turn an overflowing
    // sum into a floating-point value.
    ORV_TRY(st, h.Prepare(
                          "UPDATE sessions SET cost_cents = cost_cents + ?1, updated_at = ?2 "
                          "WHERE id = ?3 AND cost_cents <= 9223372036854775807 - ?1 "
                          "RETURNING cost_cents"));
    // With cents = 5, a stored cost of 9223372036854775802 passes and lands exactly on the
    // maximum; one cent more matches no row, so neither the cost nor updated_at changes.
    st.Bind(1, cents).Bind(2, now).Bind(3, id);
    ORV_TRY(row, st.Step());
    if (row) {
      // Copied before the statement is run to its end, since a column can be read only while its
      // row is current.
      int64_t total = st.Int(0);
      ORV_RETURN_IF_ERROR(st.Run());
      return total;
    }
  }
  // No row came back, either because the id is unknown or because the guard refused the sum. This
  // lookup returns kNotFound in the first case; finding the session leaves only the second.
  ORV_TRY(sess, detail::GetSessionLocked(h, id));
  (void)sess;
  return base::Fail(detail::Invalid("cost total out of range"));
}

}  // namespace orv::nodestore
