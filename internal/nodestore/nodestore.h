// The node store: the node's durable records (projects, agent sessions and
// their event logs, approval items, board cards, audit records) in one SQLite
// database, node.db in the node home.
//
// One Store is opened by the runtime and shared by reference; every operation
// is safe to call from many threads. All operations go through one connection,
// one statement (or one transaction) at a time; each takes the caller's
// context, and a cancelled or expired context ends a waiting or running
// statement with kCanceled or kDeadlineExceeded. Times are Unix
// milliseconds; lists are empty vectors, never absent.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/nodestore/errors.h"

namespace orv::nodestore {

namespace detail {
struct SessionLogs;
}  // namespace detail

namespace sql {
class Database;
class Handle;
}

// ---- Records (their JSON forms are written by WriteJson below) ----

// A registered project root.
struct Project {
  std::string ID;        // "prj_…"
  std::string Name;      // at most 512 bytes
  std::string RootPath;  // canonical absolute folder, unique among projects
  std::string DefaultBranch;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// One agent session of a project.
struct Session {
  std::string ID;  // "ses_…"
  std::string ProjectID;
  std::string WorktreePath;
  std::string BotID;
  std::string AgentKind;
  std::string AccountSlotID;
  std::string Title;   // at most 512 bytes
  std::string Status;  // idle, running, waiting_hitl, completed, cancelled, error
  int64_t CostCents = 0;
  std::string ImportedFrom;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct CreateSessionParams {
  std::string ProjectID{};
  std::string WorktreePath{};  // empty: the project root; else absolute or relative to it
  std::string BotID{};
  std::string AgentKind{};  // empty: "claude"
  std::string AccountSlotID{};
  std::string Title{};   // cut to 512 bytes
  std::string Status{};  // empty: "idle"
  std::string ImportedFrom{};
};

// One stored event of a session's log.
struct SessionEvent {
  int64_t Seq = 0;  // unique and increasing across all sessions
  std::string SessionID;
  std::string Kind;
  std::string PayloadJSON;  // the JSON text as stored
  int64_t CreatedAt = 0;
};

// A human-in-the-loop approval item.
struct HITLItem {
  std::string ID;  // "hitl_…"
  std::string SessionID;
  std::string ProjectID;
  std::string Kind;
  std::string Title;
  std::string Summary;
  std::string RiskLevel;  // low, medium, high, critical
  std::string Status;     // pending, approved, rejected
  std::string DecisionNote;
  int64_t CreatedAt = 0;
  int64_t DecidedAt = 0;  // 0 while pending
};

struct CreateHITLParams {
  std::string SessionID{};
  std::string ProjectID{};
  std::string Kind{};  // empty: "approval"
  std::string Title{};
  std::string Summary{};
  std::string RiskLevel{};  // empty: "medium"; any case
};

// A card of a project's board.
struct BoardCard {
  std::string ID;  // "crd_…"
  std::string ProjectID;
  std::string SessionID;
  std::string BotID;
  std::string Title;
  std::string Body;
  std::string Lane;  // inbox, active, waiting, review, done
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct CreateCardParams {
  std::string ProjectID{};
  std::string SessionID{};
  std::string BotID{};
  std::string Title{};
  std::string Body{};
  std::string Lane{};  // empty: "inbox"
};

// The JSON forms clients receive: keys in field order, every key present, the
// event payload embedded as a JSON value. Found by argument-dependent lookup,
// so lists of records encode through orvproto's WriteJson as well.
void WriteJson(base::JsonWriter& w, const Project& p);
void WriteJson(base::JsonWriter& w, const Session& s);
void WriteJson(base::JsonWriter& w, const SessionEvent& e);
void WriteJson(base::JsonWriter& w, const HITLItem& h);
void WriteJson(base::JsonWriter& w, const BoardCard& c);

// The payload given to AppendEvent.
class EventPayload {
 public:
  // Absent: stored as {}.
  EventPayload() = default;
  // JSON text (or raw bytes) taken unchanged; it must be valid JSON. Empty
  // text is stored as {}.
  static EventPayload Raw(std::string json);
  // A value encoded compactly, object keys in ascending byte order and
  // <, >, &, U+2028, U+2029 written as \u escapes.
  static EventPayload Of(const boost::json::value& v);

 private:
  friend class Store;
  enum class Form { kAbsent, kRaw, kValue };
  Form form_ = Form::kAbsent;
  std::string raw_;
  std::shared_ptr<const boost::json::value> value_;
};

// Limits of the store, in bytes unless said otherwise.
inline constexpr std::size_t kMaxNameBytes = 512;      // project name, titles
inline constexpr std::size_t kMaxBranchBytes = 128;    // default branch
inline constexpr std::size_t kMaxFieldBytes = 512;     // free-form ids and kinds
inline constexpr std::size_t kMaxSummaryBytes = 32768; // HITL summary, card body
inline constexpr std::size_t kMaxNoteBytes = 4096;     // decision note
inline constexpr std::size_t kMaxPayloadBytes = 262144;
inline constexpr int64_t kEventsKeptPerSession = 500;
inline constexpr int64_t kCheckpointEvery = 32;
inline constexpr int kDefaultEventPage = 500;
inline constexpr int kMaxEventPage = 2000;

class Store {
 public:
  // Opens or creates node.db in node_home (created with its parents, mode
  // 0700). The database runs in WAL mode with synchronous NORMAL, foreign
  // keys on and a busy timeout of 5000 ms; the schema is created when
  // missing. A file that is not a database fails and is left as it was.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(std::string_view node_home);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Waits for the running statement, closes the database and sets node.db
  // and its -wal and -shm files to mode 0600. Later calls succeed at once;
  // other operations then fail with kClosed.
  [[nodiscard]] base::Result<> Close();

  const std::string& DBPath() const { return db_path_; }
  // The node home with every symbolic link resolved.
  const std::string& NodeHome() const { return node_home_; }

  // ---- Projects ----

  // The canonical (link-resolved) root when it is an absolute existing
  // folder that neither lies in nor contains the node home or the user's
  // default node home (~/.orv). Reads only the file system.
  [[nodiscard]] base::Result<std::string> ValidateProjectRoot(const base::Context& ctx,
                                                std::string_view root) const;
  // Registers a root, or returns the project already registered for it
  // (unchanged). Empty name: the root's last element; empty branch: "main".
  [[nodiscard]] base::Result<Project> AddProject(const base::Context& ctx, std::string_view name,
                                   std::string_view root, std::string_view branch);
  [[nodiscard]] base::Result<Project> GetProject(const base::Context& ctx, std::string_view id);
  [[nodiscard]] base::Result<Project> GetProjectByPath(const base::Context& ctx, std::string_view root);
  // Newest update first, then id ascending.
  [[nodiscard]] base::Result<std::vector<Project>> ListProjects(const base::Context& ctx);
  // Deletes the project with its sessions and their events, and every
  // approval item and card of the project or of its sessions, atomically.
  [[nodiscard]] base::Result<> RemoveProject(const base::Context& ctx, std::string_view id);

  // ---- Sessions ----

  [[nodiscard]] base::Result<Session> CreateSession(const base::Context& ctx, const CreateSessionParams& p);
  [[nodiscard]] base::Result<Session> GetSession(const base::Context& ctx, std::string_view id);
  // The sessions of one project, or of all when project_id is blank; newest
  // update first, then id ascending.
  [[nodiscard]] base::Result<std::vector<Session>> ListSessions(const base::Context& ctx,
                                                  std::string_view project_id);
  [[nodiscard]] base::Result<> UpdateSessionStatus(const base::Context& ctx, std::string_view id,
                                     std::string_view status);
  [[nodiscard]] base::Result<> UpdateSessionSlot(const base::Context& ctx, std::string_view id,
                                   std::string_view slot_id);
  // Adds cents (>= 0) and returns the new total exactly. A total that would
  // pass the int64 range is refused and nothing changes.
  [[nodiscard]] base::Result<int64_t> AddSessionCost(const base::Context& ctx, std::string_view id,
                                       int64_t cents);

  // ---- Session events ----

  // Stores an event, touches the session and keeps only its newest 500
  // events; returns the event with its sequence number. A context that ends
  // while the append waits for the connection withdraws it; once its write
  // has begun it completes. An unknown session fails with kConstraint.
  [[nodiscard]] base::Result<SessionEvent> AppendEvent(const base::Context& ctx, std::string_view session_id,
                                         std::string_view kind, const EventPayload& payload);
  // Events of a session with seq > after_seq in ascending order; limit <= 0
  // means 500, above 2000 means 2000.
  [[nodiscard]] base::Result<std::vector<SessionEvent>> ListEvents(const base::Context& ctx,
                                                     std::string_view session_id,
                                                     int64_t after_seq, int limit);

  // ---- Approval items ----

  [[nodiscard]] base::Result<HITLItem> CreateHITL(const base::Context& ctx, const CreateHITLParams& p);
  [[nodiscard]] base::Result<HITLItem> GetHITL(const base::Context& ctx, std::string_view id);
  // Items matching both filters (a blank filter matches all); newest first,
  // then id ascending.
  [[nodiscard]] base::Result<std::vector<HITLItem>> ListHITL(const base::Context& ctx,
                                               std::string_view project_id,
                                               std::string_view status);
  // Decides a pending item once ("approve"/"approved" or "reject"/"rejected",
  // any case). Of concurrent decisions exactly one succeeds; the others get
  // kHITLAlreadyDecided.
  [[nodiscard]] base::Result<HITLItem> RespondHITL(const base::Context& ctx, std::string_view id,
                                     std::string_view decision, std::string_view note);

  // ---- Board cards ----

  [[nodiscard]] base::Result<BoardCard> CreateCard(const base::Context& ctx, const CreateCardParams& p);
  [[nodiscard]] base::Result<BoardCard> GetCard(const base::Context& ctx, std::string_view id);
  // The cards of one project, or all when blank; newest update first, then
  // id ascending.
  [[nodiscard]] base::Result<std::vector<BoardCard>> ListCards(const base::Context& ctx,
                                                 std::string_view project_id);
  [[nodiscard]] base::Result<BoardCard> MoveCard(const base::Context& ctx, std::string_view id,
                                   std::string_view lane);
  // Moves every card of the session; returns how many. A blank session id
  // moves nothing.
  [[nodiscard]] base::Result<int64_t> MoveCardsBySession(const base::Context& ctx,
                                           std::string_view session_id, std::string_view lane);

  // ---- Audit ----

  // Appends an audit record with the detail as compact JSON. A closed store
  // succeeds without writing.
  [[nodiscard]] base::Result<> RecordAudit(const base::Context& ctx, std::string_view kind,
                             const boost::json::value& detail);

 private:
  Store();
  [[nodiscard]] base::Result<> Init(std::string_view node_home);

  // Appends waiting for the connection. Whoever gets the connection writes
  // every waiting append in one commit (each keeps its own outcome), so
  // concurrent writers share the cost of a commit.
  struct PendingAppend;
  void WriteAppendsLocked(sql::Handle& h, std::vector<std::shared_ptr<PendingAppend>>& batch);
  std::deque<std::shared_ptr<PendingAppend>> pending_;  // under the connection's lock
  // What the writer knows of the logs it appended to, so that an append
  // prunes and touches without reading the whole log. Writer only.
  std::unique_ptr<detail::SessionLogs> logs_;

  std::string node_home_;
  std::string db_path_;
  std::unique_ptr<sql::Database> db_;
};

// RecordAudit on a store that may be absent: no store, no record, no error.
[[nodiscard]] base::Result<> RecordAudit(Store* store, const base::Context& ctx, std::string_view kind,
                           const boost::json::value& detail);

// A row id: prefix, "_", 24 lower-case hex digits of 12 random bytes.
std::string NewID(std::string_view prefix);
// The wall clock as Unix milliseconds.
int64_t NowMS();

}  // namespace orv::nodestore
