// Session, board, approval and inbox methods of the dispatcher.
#include "internal/runtime/sessions.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/accounts/service.h"
#include "internal/agentrun/engine.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/nodestore/nodestore.h"
#include "internal/runtime/runtime.h"
#include "internal/workspace/files.h"
#include "internal/workspace/roots.h"
#include "pkg/orvproto/validate.h"

namespace orv::runtime {
namespace {

namespace json = boost::json;

// The limit counts bytes, not characters: 80 ASCII letters fit, but 40 two-byte letters already
// fill it.
constexpr std::size_t kTitleFromPromptBytes = 80;

// ---- results (keys in ascending byte order) ----

struct OkResult {
  // Instances are built positionally, so OkResult{false, true} means "was not running, and say
  // so". A plain OkResult{} leaves was_running out of the answer. There is no field for failure
  // because errors travel as base::Fail and never reach this writer.
  bool was_running = false;
  bool with_was_running = false;
};
void WriteJson(base::JsonWriter& w, const OkResult& r) {
  w.BeginObject().Field("ok", true);
  if (r.with_was_running) w.Field("was_running", r.was_running);
  w.EndObject();
}

struct SessionRunning {
  nodestore::Session session;
  bool running = false;
};
void WriteJson(base::JsonWriter& w, const SessionRunning& r) {
  // The keys come out in the order of these calls, so the byte order has to be kept by hand:
  // "running" goes before "session".
  w.BeginObject().Key("running").Bool(r.running).Key("session");
  nodestore::WriteJson(w, r.session);
  w.EndObject();
}

struct Inbox {
  std::vector<nodestore::HITLItem> hitl;
  std::vector<nodestore::Session> sessions;
  std::vector<nodestore::BoardCard> cards;
};
void WriteJson(base::JsonWriter& w, const Inbox& in) {
  // The output order follows the key names, not the order of the struct's members, so a new list
  // has to be placed here by its key.
  w.BeginObject().Key("board_cards").BeginArray();
  for (const auto& c : in.cards) nodestore::WriteJson(w, c);
  w.EndArray().Key("hitl_items").BeginArray();
  for (const auto& h : in.hitl) nodestore::WriteJson(w, h);
  w.EndArray().Key("sessions").BeginArray();
  for (const auto& s : in.sessions) nodestore::WriteJson(w, s);
  w.EndArray().EndObject();
}

struct LaneOnly {
  std::string lane;
};
void WriteJson(base::JsonWriter& w, const LaneOnly& l) {
  w.BeginObject().Field("lane", l.lane).EndObject();
}

// ---- params ----

// Reads params field by field into a method's params struct, each key bound
// to its member where the struct is read; absent and null read as "" or 0.
// The first error (a wrong JSON type) is kept and later fields are skipped.
class Fields {
 public:
  // Keeps a reference to the object, which must outlive the chain of reads. In Run the parsed
  // object stays alive until the method has returned.
  explicit Fields(const json::object& o) : o_(o) {}

  Fields& Text(std::string_view key, std::string& out) {
    if (err_) return *this;
    // The result has two layers: an error for a wrong type, or an optional that is empty when
    // there is no value. A method therefore cannot tell a missing key from an empty string.
    auto v = base::GetString(o_, key);
    if (!v) {
      err_ = v.error();
    } else {
      out = v->value_or("");
    }
    return *this;
  }
  Fields& Int(std::string_view key, int64_t& out) {
    if (err_) return *this;
    auto v = base::GetInt(o_, key);
    if (!v) {
      err_ = v.error();
    } else {
      out = v->value_or(0);
    }
    return *this;
  }
  // The params read, or the first error.
  template <typename T>
  base::Result<T> Into(T&& value) {
    // The chain writes into the struct through references, and std::move at the call site is only
    // a cast. The struct is really moved here, after the last field was read, so no field is lost.
    // On an error the half-filled struct is dropped.
    if (err_) return base::Fail(*err_);
    return std::forward<T>(value);
  }

 private:
  const json::object& o_;
  std::optional<base::Error> err_;
};

// One struct per method, read by name.
struct ProjectsAddParams {
  std::string name, root_path, default_branch;
  static base::Result<ProjectsAddParams> Read(const json::object& o) {
    ProjectsAddParams p;
    return Fields(o)
        .Text("name", p.name)
        .Text("root_path", p.root_path)
        .Text("default_branch", p.default_branch)
        .Into(std::move(p));
  }
};

// workspace.projects.remove, session.get.
struct IDParams {
  std::string id;
  static base::Result<IDParams> Read(const json::object& o) {
    IDParams p;
    return Fields(o).Text("id", p.id).Into(std::move(p));
  }
};

// session.list, inbox.sync, board.list.
struct ProjectParams {
  std::string project_id;
  static base::Result<ProjectParams> Read(const json::object& o) {
    ProjectParams p;
    return Fields(o).Text("project_id", p.project_id).Into(std::move(p));
  }
};

struct SessionCreateParams {
  std::string project_id, worktree_path, bot_id, agent_kind, account_slot_id, title;
  static base::Result<SessionCreateParams> Read(const json::object& o) {
    SessionCreateParams p;
    return Fields(o)
        .Text("project_id", p.project_id)
        .Text("worktree_path", p.worktree_path)
        .Text("bot_id", p.bot_id)
        .Text("agent_kind", p.agent_kind)
        .Text("account_slot_id", p.account_slot_id)
        .Text("title", p.title)
        .Into(std::move(p));
  }
};

struct SessionEventsParams {
  std::string session_id;
  // An absent after_seq or limit reads as 0, the same as an explicit 0. Negative values are kept
  // here and raised to 0 in SessionEvents.
  int64_t after_seq = 0;
  int64_t limit = 0;
  static base::Result<SessionEventsParams> Read(const json::object& o) {
    SessionEventsParams p;
    return Fields(o)
        .Text("session_id", p.session_id)
        .Int("after_seq", p.after_seq)
        .Int("limit", p.limit)
        .Into(std::move(p));
  }
};

struct SessionCancelParams {
  // Either key may name the session; SessionCancel decides which one counts.
  std::string session_id, id;
  static base::Result<SessionCancelParams> Read(const json::object& o) {
    SessionCancelParams p;
    return Fields(o).Text("session_id", p.session_id).Text("id", p.id).Into(std::move(p));
  }
};

struct BotDispatchParams {
  // A blank session_id selects a new session. With a session_id, worktree_path, bot_id and title
  // are not used, since the stored session supplies those, while agent_kind still counts for the
  // run.
  std::string session_id, project_id, worktree_path, bot_id, agent_kind, title, prompt;
  int64_t timeout_seconds = 0;
  static base::Result<BotDispatchParams> Read(const json::object& o) {
    BotDispatchParams p;
    return Fields(o)
        .Text("session_id", p.session_id)
        .Text("project_id", p.project_id)
        .Text("worktree_path", p.worktree_path)
        .Text("bot_id", p.bot_id)
        .Text("agent_kind", p.agent_kind)
        .Text("title", p.title)
        .Text("prompt", p.prompt)
        .Int("timeout_seconds", p.timeout_seconds)
        .Into(std::move(p));
  }
};

struct HitlListParams {
  std::string project_id, status;
  static base::Result<HitlListParams> Read(const json::object& o) {
    HitlListParams p;
    return Fields(o).Text("project_id", p.project_id).Text("status", p.status).Into(std::move(p));
  }
};

struct BoardCreateParams {
  std::string project_id, session_id, bot_id, title, body, lane;
  static base::Result<BoardCreateParams> Read(const json::object& o) {
    BoardCreateParams p;
    return Fields(o)
        .Text("project_id", p.project_id)
        .Text("session_id", p.session_id)
        .Text("bot_id", p.bot_id)
        .Text("title", p.title)
        .Text("body", p.body)
        .Text("lane", p.lane)
        .Into(std::move(p));
  }
};

struct BoardMoveParams {
  std::string id, lane;
  static base::Result<BoardMoveParams> Read(const json::object& o) {
    BoardMoveParams p;
    return Fields(o).Text("id", p.id).Text("lane", p.lane).Into(std::move(p));
  }
};

// Returns a copy that does not depend on the lifetime of the text passed in.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// ---- the methods ----

using Out = base::Result<orvproto::Value>;

// A method that reads no params.
struct NoParams {
  // Run parses the params before it calls this, so params that fail to parse are refused even for
  // a method that reads none.
  static base::Result<NoParams> Read(const json::object&) { return NoParams{}; }
};

// Holds one request's context, dependencies and caller by reference, so it must not outlive that
// request; Run builds it as a temporary. The members' order matters because Run fills them
// positionally. The methods are const, yet they change state through the store and the engine.
struct Call {
  const base::Context& ctx;
  const SessionDeps& deps;
  const auth::Caller& caller;

  // deps.store and deps.engine are dereferenced without a test and must be set. deps.accts is the
  // optional one and is tested for null where it is used.
  nodestore::Store& store() const { return *deps.store; }
  agentrun::Engine& engine() const { return *deps.engine; }

  Out ProjectsList(const NoParams&) const {
    ORV_TRY(list, store().ListProjects(ctx));
    return orvproto::Value(std::move(list));
  }

  Out ProjectsAdd(const ProjectsAddParams& f) const {
    const std::string& root = f.root_path;
    // A caller that is not local has its root checked before anything is added, so a refused
    // folder leaves no project behind. The lambda refers to this call's context and must not be
    // kept after the method returns.
    if (!caller.Local) {
      nodestore::Store* st = deps.store;
      const base::Context& c = ctx;
      ORV_RETURN_IF_ERROR(workspace::VerifyRemoteProjectRoot(
          deps.roots, root,
          [st, &c](const std::string& folder) { return st->ValidateProjectRoot(c, folder); }));
    }
    ORV_TRY(proj, store().AddProject(ctx, f.name, root, f.default_branch));
    return orvproto::Value(std::move(proj));
  }

  // Cancels the runs of the given sessions, waiting for each; errors are
  // ignored.
  void CancelRunning(const std::set<std::string>& ids) const {
    for (const auto& id : ids) {
      // A run can end by itself between the two calls. The outcome of Cancel is dropped so that
      // one failure does not keep the remaining sessions from being cancelled.
      if (engine().IsRunning(id)) (void)engine().Cancel(id);
    }
  }

  // A listing that fails gives an empty set instead of an error, so it does not hold up the
  // removal of the project.
  std::set<std::string> SessionIDs(std::string_view project_id) const {
    std::set<std::string> ids;
    if (auto list = store().ListSessions(ctx, project_id)) {
      for (const auto& s : *list) ids.insert(s.ID);
    }
    return ids;
  }

  Out ProjectsRemove(const IDParams& f) const {
    const std::string& id = f.id;
    // A blank id would list the sessions of every project.
    std::set<std::string> ids;
    // Suppose sessions A and B are listed and C is added while A is stopping. The second listing
    // makes the set A, B and C, so the cancel after the removal reaches C too. That second listing
    // has to come before the removal, while the project's sessions can still be found.
    if (!base::TrimSpace(id).empty()) {
      ids = SessionIDs(id);
      CancelRunning(ids);
      // Sessions added while the runs stopped.
      ids.merge(SessionIDs(id));
    }
    // A blank id arrives here with an empty set, and the store decides its outcome. If the removal
    // fails, the method returns at once and the runs cancelled above stay cancelled.
    ORV_RETURN_IF_ERROR(store().RemoveProject(ctx, id));
    // A run started between the cancels and the removal would go on for a
    // session that no longer exists.
    CancelRunning(ids);
    return orvproto::Value(OkResult{});
  }

  Out SessionCreate(const SessionCreateParams& f) const {
    ORV_TRY(pid, EnsureProjectID(ctx, deps, f.project_id));
    nodestore::CreateSessionParams cp;
    // Uses the id that EnsureProjectID returned, which can be that of a project it has just added,
    // rather than the one in the request.
    cp.ProjectID = pid;
    cp.WorktreePath = f.worktree_path;
    cp.BotID = f.bot_id;
    cp.AgentKind = f.agent_kind;
    cp.AccountSlotID = f.account_slot_id;
    cp.Title = f.title;
    ORV_TRY(s, store().CreateSession(ctx, cp));
    return orvproto::Value(std::move(s));
  }

  // A status the engine could not store (a full disk) is the true one.
  void Unsaved(nodestore::Session& s) const {
    // Changes only the copy about to be returned and writes nothing back to the store. Without an
    // unsaved status in the engine, the stored one stands.
    if (auto status = engine().UnsavedStatus(s.ID)) s.Status = std::move(*status);
  }
  void Unsaved(std::vector<nodestore::Session>& list) const {
    for (auto& s : list) Unsaved(s);
  }

  Out SessionList(const ProjectParams& f) const {
    ORV_TRY(list, store().ListSessions(ctx, f.project_id));
    Unsaved(list);
    return orvproto::Value(std::move(list));
  }

  Out SessionGet(const IDParams& f) const {
    ORV_TRY(s, store().GetSession(ctx, f.id));
    Unsaved(s);
    // Read before the session is moved into the answer. Asking inside the braces, after the move,
    // would pass a moved-from ID.
    const bool running = engine().IsRunning(s.ID);
    return orvproto::Value(SessionRunning{std::move(s), running});
  }

  Out SessionEvents(const SessionEventsParams& f) const {
    const std::string& sid = f.session_id;
    // The session itself is not needed. The lookup makes an unknown session fail here, before its
    // events are listed.
    ORV_RETURN_IF_ERROR(store().GetSession(ctx, sid));
    // The store reads 0 or less as its default page and cuts large pages.
    const int page = static_cast<int>(
        std::clamp<int64_t>(f.limit, 0, nodestore::kMaxEventPage));
    // The limit is clamped as a 64-bit number before it is narrowed to int, so 5000000000 becomes
    // kMaxEventPage instead of wrapping, and -1 becomes 0. A negative after_seq likewise starts
    // from 0.
    ORV_TRY(list, store().ListEvents(ctx, sid, std::max<int64_t>(f.after_seq, 0), page));
    return orvproto::Value(std::move(list));
  }

  Out SessionCancel(const SessionCancelParams& f) const {
    // session_id wins over id, and one made of spaces counts as missing: session_id "  " with id
    // "s1" cancels s1.
    std::string id = Trimmed(f.session_id);
    if (id.empty()) id = Trimmed(f.id);
    if (id.empty()) return base::Fail(kSessionIDRequired);
    auto cancelled = engine().Cancel(id);
    // Cancelling is tried first, without asking IsRunning, so a run that ends just before the call
    // simply takes the "not running" path below. Any other error is returned as it is.
    if (cancelled) return orvproto::Value(OkResult{true, true});
    if (!base::Is(cancelled.error(), agentrun::kSessionNotRunning)) {
      return base::Fail(cancelled.error());
    }
    // No run is live, but the session must still exist: an unknown id fails here instead of being
    // answered with ok.
    ORV_TRY(s, store().GetSession(ctx, id));
    // Needed before the status test. If the store still says "running" while the engine holds an
    // unsaved "completed", the test has to see "completed", or the finished session would be
    // marked cancelled.
    Unsaved(s);
    // A finished session keeps its outcome.
    if (s.Status != "completed" && s.Status != "error" && s.Status != "cancelled") {
      // The answer is the cancel; a status write that fails leaves the old one.
      (void)store().UpdateSessionStatus(ctx, id, "cancelled");
    }
    return orvproto::Value(OkResult{false, true});
  }

  // Turns a prompt into a running session. The steps after the session is settled take project and
  // folder from it, not from the request, so a continued session stays in its own project and
  // folder. The checks on folder, secret paths and live runs all come before the spend is seeded
  // and the engine started.
  Out BotDispatch(const BotDispatchParams& f) const {
    const std::string& session_id = f.session_id;
    const std::string& project_id = f.project_id;
    const std::string& agent = f.agent_kind;
    const std::string& prompt_in = f.prompt;
    const int64_t timeout_s = f.timeout_seconds;

    // 1. The prompt, before anything else.
    const std::string prompt = Trimmed(prompt_in);
    if (prompt.empty()) return base::Fail(kPromptRequired);

    // 2-3. The session: continued, or new in the request's project.
    nodestore::Session session;
    if (!base::TrimSpace(session_id).empty()) {
      auto s = store().GetSession(ctx, session_id);
      if (!s) return base::Fail(s.error());
      const std::string want = Trimmed(project_id);
      // A blank project_id accepts whatever project the session belongs to. A given one must match
      // exactly after trimming.
      if (!want.empty() && want != s->ProjectID) return base::Fail(kSessionNotInProject);
      session = std::move(*s);
    } else {
      ORV_TRY(pid, EnsureProjectID(ctx, deps, project_id));
      nodestore::CreateSessionParams cp;
      cp.ProjectID = pid;
      cp.WorktreePath = f.worktree_path;
      cp.BotID = f.bot_id;
      cp.AgentKind = agent;
      // Gets the trimmed prompt, so a request without a title is named after its first words.
      cp.Title = DispatchTitle(f.title, prompt);
      ORV_TRY(s, store().CreateSession(ctx, cp));
      session = std::move(s);
    }

    // 4. The tool.
    std::string kind = Trimmed(agent);
    // The request's kind takes precedence over the session's for this run. The session's stored
    // kind is not changed here.
    if (kind.empty()) kind = session.AgentKind;

    // 5. The project's root.
    ORV_TRY(proj, store().GetProject(ctx, session.ProjectID));
    // Later steps use the path returned by the check as the root, while proj.RootPath keeps the
    // stored spelling for the secret folder test.
    ORV_TRY(root, store().ValidateProjectRoot(ctx, proj.RootPath));

    // 6. The folder the tool runs in, inside the root.
    std::string folder = Trimmed(session.WorktreePath);
    // A session without a worktree path runs in the project root itself. The checks below still
    // apply to it.
    if (folder.empty()) folder = root;
    ORV_TRY(inside, orvproto::ValidateWorkdir(root, folder));
    ORV_TRY(workdir, store().ValidateProjectRoot(ctx, inside));
    // A device does not send a tool into a host secret folder, named or
    // reached through a link.
    if (!caller.Local) {
      // The list is built once and used for all three paths in the loop.
      const auto dirs = workspace::SensitiveHostDirs(deps.roots);
      const std::string named =
          folder.starts_with('/') ? folder : base::JoinPath(root, folder);
      // Three spellings are tested, and one match refuses the run: the root as stored, the folder
      // as named, and the folder as returned by the checks. With root /srv/app, the folder "sub"
      // is named /srv/app/sub, while an absolute folder is taken as it stands.
      for (const std::string& p : {proj.RootPath, named, workdir}) {
        if (workspace::InsideSensitiveHostDir(p, deps.roots, dirs)) {
          return base::Fail(workspace::kSensitivePath);
        }
      }
    }

    // A live run keeps its budget, status and events: refuse before the
    // spend is seeded (the engine refuses again under its own lock).
    if (engine().IsRunning(session.ID)) return base::Fail(agentrun::kSessionAlreadyRunning);

    // 7. A continued session starts its run budget with what it spent.
    if (deps.accts != nullptr && session.CostCents > 0) {
      // Seeding must come before Start, so that the run begins with the earlier cost counted. A
      // session that has cost 250 cents starts at 250, not 0. If seeding fails, no run is started.
      ORV_RETURN_IF_ERROR(deps.accts->SeedRunSpend(session.ID, session.CostCents));
    }

    // 8-9. Start the run.
    agentrun::DispatchRequest req;
    req.SessionID = session.ID;
    req.Prompt = prompt;
    req.AgentKind = kind;
    req.Workdir = workdir;
    req.ProjectID = session.ProjectID;
    // Zero, negative or absent leaves req.Timeout at its default.
    if (timeout_s > 0) {
      constexpr int64_t kMaxSeconds =
          std::chrono::duration_cast<std::chrono::seconds>(kMaxRunTimeout).count();
      // The cap is applied to the plain number of seconds before a duration is made, so a huge
      // request becomes kMaxSeconds and cannot overflow in a conversion to a finer unit.
      req.Timeout = std::chrono::seconds(std::min(timeout_s, kMaxSeconds));
    }
    // The request is moved away here, so the code below works from session instead. From this
    // point a run exists, and each early return below has to cancel it first.
    ORV_TRY(started, engine().Start(std::move(req)));
    // A client that gave up while the run started never learns of it: the
    // run is stopped rather than left working (and spending) for nobody.
    // The session keeps the cancelled run in its history.
    if (ctx.Done()) {
      (void)engine().Cancel(session.ID);
      return base::Fail(base::ContextError(ctx));
    }

    // 10. The session as the run left it.
    auto after = store().GetSession(ctx, session.ID);
    // The session is read again because the copy held so far dates from before the run started.
    if (after) {
      session = std::move(*after);
      Unsaved(session);
    } else if (base::Is(after.error(), nodestore::kNotFound)) {
      // Removed with its project while the run started: stop the run.
      (void)engine().Cancel(session.ID);
      return base::Fail(after.error());
    }
    // running is true because Start succeeded, even if the run has already ended. If the second
    // read failed for a reason other than "not found", the answer carries the earlier copy, as the
    // run itself is not affected.
    return orvproto::Value(SessionRunning{std::move(session), true});
  }

  Out HitlList(const HitlListParams& f) const {
    ORV_TRY(list, store().ListHITL(ctx, f.project_id, f.status));
    return orvproto::Value(std::move(list));
  }

  // Gathers the three lists in separate reads, so a change made between them may show in a later
  // list only. If one read fails, the whole call fails; a partial inbox is never returned.
  Out InboxSync(const ProjectParams& f) const {
    const std::string& pid = f.project_id;
    Inbox in;
    // The status is fixed to "pending" here, whereas HitlList takes it from the request.
    ORV_TRY(hitl, store().ListHITL(ctx, pid, "pending"));
    in.hitl = std::move(hitl);
    ORV_TRY(sessions, store().ListSessions(ctx, pid));
    Unsaved(sessions);
    in.sessions = std::move(sessions);
    ORV_TRY(cards, store().ListCards(ctx, pid));
    in.cards = std::move(cards);
    return orvproto::Value(std::move(in));
  }

  Out BoardList(const ProjectParams& f) const {
    ORV_TRY(list, store().ListCards(ctx, f.project_id));
    return orvproto::Value(std::move(list));
  }

  Out BoardCreate(const BoardCreateParams& f) const {
    nodestore::CreateCardParams cp;
    // The fields are passed on as sent, without trimming, and an absent one arrives as an empty
    // string.
    cp.ProjectID = f.project_id;
    cp.SessionID = f.session_id;
    cp.BotID = f.bot_id;
    cp.Title = f.title;
    cp.Body = f.body;
    cp.Lane = f.lane;
    ORV_TRY(card, store().CreateCard(ctx, cp));
    return orvproto::Value(std::move(card));
  }

  Out BoardMove(const BoardMoveParams& f) const {
    const std::string& id = f.id;
    const std::string& lane = f.lane;
    ORV_RETURN_IF_ERROR(orvproto::ValidateLane(lane));
    // Without a card id nothing is stored, and the answer is just the lane that passed the check,
    // as {"lane": ...}. Clients get a whole card only when they send an id. The lane is checked
    // first, so a bad one fails in both cases.
    if (base::TrimSpace(id).empty()) return orvproto::Value(LaneOnly{lane});
    ORV_TRY(card, store().MoveCard(ctx, id, lane));
    return orvproto::Value(std::move(card));
  }
};

// The row handler of one method: its params struct P, read here from the
// params as one JSON object, then the method.
template <class P, Out (Call::*F)(const P&) const>
Out Run(const base::Context& ctx, const SessionDeps& deps, const auth::Caller& caller,
        std::string_view params) {
  // Both reads finish before the method runs, so malformed params or a field of the wrong type,
  // such as limit given as "5", fail with no side effects.
  ORV_TRY(p, base::ParseParamsObject(params));
  ORV_TRY(f, P::Read(p));
  // The method is a template argument, so each instantiation is an ordinary function that can sit
  // in the constexpr table below.
  return (Call{ctx, deps, caller}.*F)(f);
}

// A new method needs a params struct with Read, a method in Call, a row here and a larger array
// size. Too many rows fail to compile, but too few leave empty rows at the end. The second string
// is not consulted by the handlers; it is there for users of SessionMethods.
constexpr std::array<SessionMethod, 14> kMethods{{
    {{"workspace.projects.list", "workspace.read"}, Run<NoParams, &Call::ProjectsList>},
    {{"workspace.projects.add", "workspace.write"}, Run<ProjectsAddParams, &Call::ProjectsAdd>},
    {{"workspace.projects.remove", "workspace.write"}, Run<IDParams, &Call::ProjectsRemove>},
    {{"session.create", "workspace.write"}, Run<SessionCreateParams, &Call::SessionCreate>},
    {{"session.list", "workspace.read"}, Run<ProjectParams, &Call::SessionList>},
    {{"session.get", "workspace.read"}, Run<IDParams, &Call::SessionGet>},
    {{"session.events", "workspace.read"}, Run<SessionEventsParams, &Call::SessionEvents>},
    {{"session.cancel", "workspace.write"}, Run<SessionCancelParams, &Call::SessionCancel>},
    {{"bot.dispatch", "workspace.write"}, Run<BotDispatchParams, &Call::BotDispatch>},
    {{"hitl.list", "workspace.read"}, Run<HitlListParams, &Call::HitlList>},
    {{"inbox.sync", "workspace.read"}, Run<ProjectParams, &Call::InboxSync>},
    {{"board.list", "workspace.read"}, Run<ProjectParams, &Call::BoardList>},
    {{"board.create", "board.write"}, Run<BoardCreateParams, &Call::BoardCreate>},
    {{"board.move", "board.write"}, Run<BoardMoveParams, &Call::BoardMove>},
}};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole program.
std::span<const SessionMethod> SessionMethods() { return kMethods; }

bool IsSessionMethod(std::string_view method) {
  // Uses the same lookup as HandleSessionMethod, so the two agree on which names exist.
  return orvproto::FindRow(SessionMethods(), method) != nullptr;
}

std::string DispatchTitle(std::string_view title, std::string_view prompt) {
  // A given title is trimmed but not shortened: "  Fix login " becomes "Fix login" whatever its
  // length. Only a title taken from the prompt is cut, so a 200-byte prompt gives at most 80
  // bytes.
  std::string_view t = base::TrimSpace(title);
  if (!t.empty()) return std::string(t);
  return std::string(base::CutUtf8(base::TrimSpace(prompt), kTitleFromPromptBytes));
}

base::Result<std::string> EnsureProjectID(const base::Context& ctx, const SessionDeps& deps,
                                          std::string_view id) {
  // Whether a project is looked up or added is decided in workspace::EnsureProjectID; this
  // function only lends it the store through two callbacks. Both refer to ctx, so they are valid
  // only during this call.
  nodestore::Store* st = deps.store;
  return workspace::EnsureProjectID(
      deps.roots, id,
      [st, &ctx](const std::string& pid) -> base::Result<> {
        // Only existence matters, so the project is dropped, while a store error is passed on
        // unchanged.
        ORV_RETURN_IF_ERROR(st->GetProject(ctx, pid));
        return {};
      },
      [st, &ctx](const std::string& name, const std::string& root,
                 const std::string& branch) -> base::Result<std::string> {
        ORV_TRY(proj, st->AddProject(ctx, name, root, branch));
        return proj.ID;
      });
}

base::Result<orvproto::Value> HandleSessionMethod(const base::Context& ctx,
                                                  const SessionDeps& deps,
                                                  const auth::Caller& caller,
                                                  std::string_view method,
                                                  std::string_view params) {
  // The name is resolved before the params are looked at, so an unknown method with malformed
  // params is reported as unknown.
  const SessionMethod* row = orvproto::FindRow(SessionMethods(), method);
  if (row == nullptr) return base::Fail(kUnknownMethod);
  return row->handler(ctx, deps, caller, params);
}

}  // namespace orv::runtime
