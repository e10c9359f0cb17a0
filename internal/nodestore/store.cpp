// Opening and closing the store, the schema, ids and times.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/nodestore/internal.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/sqlite.h"

namespace orv::nodestore {

namespace detail {

// Each statement has IF NOT EXISTS because the whole text runs at each open; on an existing table
// it changes nothing, so a column added here does not reach a database that already has the table.
// Deleting a project removes its sessions and, through them, their events, which works only with
// foreign_keys=ON. hitl_items and board_cards hold plain ids without REFERENCES, so their rows
// outlive the project or session they name.
const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  default_branch TEXT NOT NULL DEFAULT 'main',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  worktree_path TEXT NOT NULL DEFAULT '',
  bot_id TEXT NOT NULL DEFAULT '',
  agent_kind TEXT NOT NULL DEFAULT 'claude',
  account_slot_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'idle',
  cost_cents INTEGER NOT NULL DEFAULT 0,
  imported_from TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_project_updated ON sessions(project_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS session_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_session_events_session_seq ON session_events(session_id, seq ASC);
CREATE TABLE IF NOT EXISTS hitl_items (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL DEFAULT '',
  project_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'approval',
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  risk_level TEXT NOT NULL DEFAULT 'medium',
  status TEXT NOT NULL DEFAULT 'pending',
  decision_note TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  decided_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_hitl_status_created ON hitl_items(status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_hitl_project ON hitl_items(project_id, created_at DESC);
CREATE TABLE IF NOT EXISTS board_cards (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL DEFAULT '',
  session_id TEXT NOT NULL DEFAULT '',
  bot_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  lane TEXT NOT NULL DEFAULT 'inbox',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_board_cards_project_lane ON board_cards(project_id, lane, updated_at DESC);
CREATE TABLE IF NOT EXISTS node_audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

}  // namespace detail

namespace {

// Everything opening does on the database (pragmas and schema) shares this.
constexpr auto kOpenDeadline = std::chrono::seconds(5);

// Read-only connections beside the writer: reads beyond this many at once
// queue for the first one given back.
constexpr int kReaders = 4;

// The pragmas of every connection, in this order.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA busy_timeout=5000;",
    "PRAGMA foreign_keys=ON;",
    "PRAGMA synchronous=NORMAL;",
};

// err is a copy of errno taken at the call, so the string building here cannot change it. The text
// reads like "open /x/node.db: Permission denied".
base::Error OsError(std::string_view op, const std::string& path, int err) {
  std::string detail(op);
  detail += " ";
  detail += path;
  detail += ": ";
  detail += std::strerror(err);
  return base::Error(base::kFileIO).Wrap(detail);
}

// node.db, node.db-wal and node.db-shm are private to the owner: whatever
// made them (SQLite gives the side files the database's mode, an older
// version of the node or a restore may not) they end up 0600.
void TightenAuxPerms(const std::string& db_path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = db_path + suffix;
    struct stat st {};
    // A file that does not exist is skipped, since the side files come and go with SQLite's use of
    // them. A failed chmod is ignored here, while Init treats one on node.db as an error.
    if (::stat(p.c_str(), &st) == 0) (void)::chmod(p.c_str(), 0600);
  }
}

}  // namespace

// ---- identifiers and times ----

std::string NewID(std::string_view prefix) { return base::RandomId(prefix); }

// Milliseconds of wall-clock time, which can step backwards, so rows written one after another
// need not have rising times.
int64_t NowMS() { return base::NowUnixMillis(); }

// ---- payloads ----

EventPayload EventPayload::Raw(std::string json) {
  // The text is kept as given; it is not parsed or checked at this point.
  EventPayload p;
  p.form_ = Form::kRaw;
  p.raw_ = std::move(json);
  return p;
}

EventPayload EventPayload::Of(const boost::json::value& v) {
  EventPayload p;
  p.form_ = Form::kValue;
  // The tree is copied once into a shared const value, so later changes the caller makes to v do
  // not reach the payload.
  p.value_ = std::make_shared<const boost::json::value>(v);
  return p;
}

// ---- open and close ----

Store::Store()
    : logs_(std::make_unique<detail::SessionLogs>()), db_(std::make_unique<sql::Database>()) {}

// A caller that wants to know whether closing worked has to call Close itself first; this second
// call then does no harm.
Store::~Store() { (void)Close(); }  // nothing left to report to

// If Init fails, s is destroyed on return and its destructor runs Close on a store that is only
// partly set up.
base::Result<std::unique_ptr<Store>> Store::Open(std::string_view node_home) {
  std::unique_ptr<Store> s(new Store());
  ORV_RETURN_IF_ERROR(s->Init(node_home));
  return s;
}

// The order matters: the folder must exist before its path is resolved, node.db must have its
// private mode before SQLite opens it, and the writer must have set up the file before the readers
// open.
base::Result<> Store::Init(std::string_view node_home) {
  if (base::TrimSpace(node_home).empty()) return base::Fail(detail::Invalid("empty node home"));
  // c_str() ends at the first NUL, so "/a\0b" would otherwise reach the system calls as "/a", a
  // different folder.
  if (node_home.find('\0') != std::string_view::npos) {
    return base::Fail(detail::Invalid("node home contains a NUL character"));
  }
  std::string home(node_home);
  ORV_RETURN_IF_ERROR(base::MakeAll(home, 0700));
  node_home_ = base::ResolvePath(home);
  db_path_ = base::JoinPath(node_home_, "node.db");

  // Creating the file here with 0600 keeps SQLite from creating it with a wider default mode.
  // SQLite accepts an empty file as a new database.
  int fd = ::open(db_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(OsError("open", db_path_, errno));
  ::close(fd);
  // The mode given to open applies only to a file it creates; a node.db that was already there,
  // say with 0644, is narrowed by this call.
  if (::chmod(db_path_.c_str(), 0600) != 0) return base::Fail(OsError("chmod", db_path_, errno));

  ORV_RETURN_IF_ERROR(sql::Database::Open(*db_, db_path_));
  auto ctx = base::Context::Background().WithTimeout(kOpenDeadline);
  auto setup = [&]() -> base::Result<> {
    ORV_TRY(h, db_->Acquire(ctx));
    for (const char* pragma : kPragmas) {
      if (auto r = h.ExecBatch(pragma); !r) {
        return base::Fail(r.error().Prefix(std::string("nodestore: ") + pragma));
      }
    }
    return h.ExecBatch(detail::kSchema);
  };
  // The readers and the checkpointer get the same settings.
  auto helpers = [&]() -> base::Result<> {
    std::string pragmas;
    for (const char* pragma : kPragmas) pragmas += pragma;
    return db_->OpenHelpers(kReaders, pragmas);
  };
  // The connection is given back before closing on failure.
  if (auto r = setup(); !r) {
    // The open failed already; that error is the one reported.
    (void)db_->Close();
    return r;
  }
  // This runs after setup so that the read-only connections find a database already in WAL mode
  // with its tables in place.
  if (auto r = helpers(); !r) {
    // The open failed already; that error is the one reported.
    (void)db_->Close();
    return base::Fail(r.error().Prefix("nodestore: open readers"));
  }
  // By now the setup has written to the database, so the side files can exist and are covered too.
  TightenAuxPerms(db_path_);
  return {};
}

base::Result<> Store::Close() {
  if (!db_) return {};
  auto r = db_->Close();
  // Done after the database is closed, whatever the result, to catch side files that remain. The
  // path is still empty when Init failed before setting it.
  if (!db_path_.empty()) TightenAuxPerms(db_path_);
  return r;
}

// ---- audit ----

base::Result<> Store::RecordAudit(const base::Context& ctx, std::string_view kind,
                                  const boost::json::value& detail) {
  // A closed store drops the record and reports success, so an audit call during shutdown does not
  // fail its caller.
  if (!db_ || !db_->open()) return {};
  ORV_TRY(text, base::EncodeJson(detail, base::JsonMode::kHtmlSafe));
  int64_t now = NowMS();
  ORV_TRY(h, db_->Acquire(ctx));
  ORV_TRY(st, h.Prepare("INSERT INTO node_audit (kind, detail, created_at) VALUES (?1, ?2, ?3)"));
  st.Bind(1, kind).Bind(2, text).Bind(3, now);
  return st.Run();
}

base::Result<> RecordAudit(Store* store, const base::Context& ctx, std::string_view kind,
                           const boost::json::value& detail) {
  // Lets callers that may have no store record without a check of their own.
  if (store == nullptr) return {};
  return store->RecordAudit(ctx, kind, detail);
}

}  // namespace orv::nodestore
