// Projects and sessions.

#include <array>
#include <cstdlib>
#include <string>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/nodestore/internal.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/sqlite.h"
#include "pkg/orvproto/validate.h"

namespace orv::nodestore {

namespace {

constexpr std::array<std::string_view, 6> kSessionStatuses = {
    "idle", "running", "waiting_hitl", "completed", "cancelled", "error"};

bool ValidSessionStatus(std::string_view s) {
  for (std::string_view v : kSessionStatuses) {
    if (s == v) return true;
  }
  return false;
}

Project ReadProject(const sql::Stmt& st) {
  Project p;
  p.ID = st.Text(0);
  p.Name = st.Text(1);
  p.RootPath = st.Text(2);
  p.DefaultBranch = st.Text(3);
  p.CreatedAt = st.Int(4);
  p.UpdatedAt = st.Int(5);
  return p;
}

// The columns ReadProject reads, in its order.
#define PROJECT_COLUMNS "SELECT id, name, root_path, default_branch, created_at, updated_at FROM projects"

Session ReadSession(const sql::Stmt& st) {
  Session s;
  s.ID = st.Text(0);
  s.ProjectID = st.Text(1);
  s.WorktreePath = st.Text(2);
  s.BotID = st.Text(3);
  s.AgentKind = st.Text(4);
  s.AccountSlotID = st.Text(5);
  s.Title = st.Text(6);
  s.Status = st.Text(7);
  s.CostCents = st.Int(8);
  s.ImportedFrom = st.Text(9);
  s.CreatedAt = st.Int(10);
  s.UpdatedAt = st.Int(11);
  return s;
}

#define SESSION_COLUMNS                                                                  \
  "SELECT id, project_id, worktree_path, bot_id, agent_kind, account_slot_id, title, " \
  "status, cost_cents, imported_from, created_at, updated_at FROM sessions"

base::Result<Project> ProjectByPathLocked(sql::Handle& h, std::string_view root) {
  ORV_TRY(st, h.Prepare(
                        PROJECT_COLUMNS " WHERE root_path = ?1"));
  st.Bind(1, root);
  ORV_TRY(row, st.Step());
  if (!row) return base::Fail(kNotFound);
  return ReadProject(st);
}

// The default node home of this user (~/.orv, links resolved), or empty when
// the home folder is unknown.
std::string DefaultNodeHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return base::ResolvePath(base::JoinPath(base::ResolvePath(home), ".orv"));
}

// A free-form text of the caller (ids, kinds) that is stored as given:
// bounded and without NUL so that it reads back exactly.
base::Result<> CheckField(std::string_view value, std::string_view detail) {
  if (!detail::Fits(value, kMaxFieldBytes)) return base::Fail(detail::Invalid(detail));
  return {};
}

}  // namespace

namespace detail {

base::Result<Project> GetProjectLocked(sql::Handle& h, std::string_view id) {
  ORV_TRY(st, h.Prepare(
                        PROJECT_COLUMNS " WHERE id = ?1"));
  st.Bind(1, id);
  ORV_TRY(row, st.Step());
  if (!row) return base::Fail(kNotFound);
  return ReadProject(st);
}

base::Result<Session> GetSessionLocked(sql::Handle& h, std::string_view id) {
  ORV_TRY(st, h.Prepare(SESSION_COLUMNS " WHERE id = ?1"));
  st.Bind(1, id);
  ORV_TRY(row, st.Step());
  if (!row) return base::Fail(kNotFound);
  return ReadSession(st);
}

}  // namespace detail

// ---- projects ----

base::Result<std::string> Store::ValidateProjectRoot(const base::Context& /*ctx*/,
                                                     std::string_view root) const {
  std::string_view r = base::TrimSpace(root);
  if (r.empty() || r.find('\0') != std::string_view::npos) {
    return base::Fail(detail::Invalid("empty project root"));
  }
  if (r.front() != '/') return base::Fail(detail::Invalid("project root must be absolute"));
  ORV_TRY(canon, orvproto::ValidateWorkdir(r, "."));
  if (base::PathsOverlap(canon, node_home_)) return base::Fail(kPathOverlapsNodeHome);
  std::string def = DefaultNodeHome();
  if (!def.empty() && base::PathsOverlap(canon, def)) return base::Fail(kPathOverlapsNodeHome);
  return std::move(canon);
}

base::Result<Project> Store::AddProject(const base::Context& ctx, std::string_view name,
                                        std::string_view root, std::string_view branch) {
  ORV_TRY(canon, ValidateProjectRoot(ctx, root));
  std::string n(base::TrimSpace(name));
  if (n.empty()) {
    std::size_t slash = canon.rfind('/');
    n = slash == std::string::npos ? canon : canon.substr(slash + 1);
  }
  if (!detail::Fits(n, kMaxNameBytes)) return base::Fail(detail::Invalid("bad project name"));
  std::string b(base::TrimSpace(branch));
  if (b.empty()) b = "main";
  if (!detail::Fits(b, kMaxBranchBytes)) return base::Fail(detail::Invalid("bad default branch"));

  ORV_TRY(h, db_->Acquire(ctx));
  auto found = ProjectByPathLocked(h, canon);
  if (found) return std::move(*found);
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
    ORV_TRY(st, h.Prepare(
                          "INSERT INTO projects (id, name, root_path, default_branch, created_at, "
                          "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                          "ON CONFLICT(root_path) DO NOTHING"));
    st.Bind(1, p.ID).Bind(2, p.Name).Bind(3, p.RootPath).Bind(4, p.DefaultBranch);
    st.Bind(5, p.CreatedAt).Bind(6, p.UpdatedAt);
    ORV_RETURN_IF_ERROR(st.Run());
  }
  if (h.Changes() == 0) return ProjectByPathLocked(h, p.RootPath);
  return p;
}

base::Result<Project> Store::GetProject(const base::Context& ctx, std::string_view id) {
  ORV_TRY(h, db_->AcquireRead(ctx));
  return detail::GetProjectLocked(h, id);
}

base::Result<Project> Store::GetProjectByPath(const base::Context& ctx, std::string_view root) {
  ORV_TRY(h, db_->AcquireRead(ctx));
  return ProjectByPathLocked(h, root);
}

base::Result<std::vector<Project>> Store::ListProjects(const base::Context& ctx) {
  ORV_TRY(h, db_->AcquireRead(ctx));
  ORV_TRY(st, h.Prepare(
                        PROJECT_COLUMNS " ORDER BY updated_at DESC, id ASC"));
  std::vector<Project> out;
  for (;;) {
    ORV_TRY(row, st.Step());
    if (!row) break;
    out.push_back(ReadProject(st));
  }
  return out;
}

base::Result<> Store::RemoveProject(const base::Context& ctx, std::string_view id) {
  ORV_TRY(h, db_->Acquire(ctx));
  ORV_TRY(tx, h.Begin());
  {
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
  ORV_TRY(st, h.Prepare(
                        "INSERT INTO sessions (id, project_id, worktree_path, bot_id, agent_kind, "
                        "account_slot_id, title, status, cost_cents, imported_from, created_at, "
                        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  st.Bind(1, s.ID).Bind(2, s.ProjectID).Bind(3, s.WorktreePath).Bind(4, s.BotID);
  st.Bind(5, s.AgentKind).Bind(6, s.AccountSlotID).Bind(7, s.Title).Bind(8, s.Status);
  st.Bind(9, s.CostCents).Bind(10, s.ImportedFrom).Bind(11, s.CreatedAt).Bind(12, s.UpdatedAt);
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
  ORV_TRY(st, h.Prepare(all ? SESSION_COLUMNS " ORDER BY updated_at DESC, id ASC"
                                  : SESSION_COLUMNS
                              " WHERE project_id = ?1 ORDER BY updated_at DESC, id ASC"));
  if (!all) st.Bind(1, project_id);
  std::vector<Session> out;
  for (;;) {
    ORV_TRY(row, st.Step());
    if (!row) break;
    out.push_back(ReadSession(st));
  }
  return out;
}

base::Result<> Store::UpdateSessionStatus(const base::Context& ctx, std::string_view id,
                                          std::string_view status) {
  if (!ValidSessionStatus(status)) {
    return base::Fail(detail::Invalid("bad session status " + base::Quote(status)));
  }
  int64_t now = NowMS();
  ORV_TRY(h, db_->Acquire(ctx));
  ORV_TRY(st, h.Prepare("UPDATE sessions SET status = ?1, updated_at = ?2 WHERE id = ?3"));
  st.Bind(1, status).Bind(2, now).Bind(3, id);
  ORV_RETURN_IF_ERROR(st.Run());
  if (h.Changes() == 0) return base::Fail(kNotFound);
  return {};
}

base::Result<> Store::UpdateSessionSlot(const base::Context& ctx, std::string_view id,
                                        std::string_view slot_id) {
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
    st.Bind(1, cents).Bind(2, now).Bind(3, id);
    ORV_TRY(row, st.Step());
    if (row) {
      int64_t total = st.Int(0);
      ORV_RETURN_IF_ERROR(st.Run());
      return total;
    }
  }
  ORV_TRY(sess, detail::GetSessionLocked(h, id));
  (void)sess;
  return base::Fail(detail::Invalid("cost total out of range"));
}

}  // namespace orv::nodestore
