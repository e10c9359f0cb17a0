// The session, board, approval and inbox methods of the dispatcher: projects,
// sessions and their event logs, agent runs (bot.dispatch, session.cancel),
// the approval list, the per-project board and the inbox. The dispatcher
// applies its local-only rule and permission table first, then calls the
// handler of the method's row in SessionMethods(). hitl.respond is
// answered by the agent engine, which owns the runs waiting on approvals
// (agentrun::Engine::AnswerHITL).
//
//   method                     params                                   result
//   workspace.projects.list    -                                        [Project]
//   workspace.projects.add     name, root_path, default_branch          Project
//   workspace.projects.remove  id                                       {"ok":true}
//   session.create             project_id, worktree_path, bot_id,       Session
//                              agent_kind, account_slot_id, title
//   session.list               project_id                               [Session]
//   session.get                id                                       {"running","session"}
//   session.events             session_id, after_seq, limit             [SessionEvent]
//   session.cancel             session_id (else id)                     {"ok","was_running"}
//   bot.dispatch               session_id, project_id, worktree_path,   {"running","session"}
//                              bot_id, agent_kind, title, prompt,
//                              timeout_seconds
//   hitl.list                  project_id, status                       [HITLItem]
//   inbox.sync                 project_id                               {"board_cards","hitl_items","sessions"}
//   board.list                 project_id                               [BoardCard]
//   board.create               project_id, session_id, bot_id, title,   BoardCard
//                              body, lane
//   board.move                 id, lane                                 BoardCard, or {"lane"} for a blank id
//
// Params: absent or null mean {}; a null field is absent; unknown keys are
// ignored; a wrong JSON type fails with the JSON reader's error; after_seq,
// limit and timeout_seconds take integer literals only. Result objects write
// their keys in ascending byte order; lists are [] when empty.
//
// Decisions beyond the plain store and engine calls:
// - session.cancel of a session without a run marks it "cancelled" only when
//   it has not finished: "completed", "error" and "cancelled" stay.
// - bot.dispatch refuses a session with a live run before it touches the
//   session's budget, status or events; it cancels a run it started when the
//   session was removed meanwhile; timeout_seconds beyond kMaxRunTimeout is
//   cut to it.
// - workspace.projects.remove cancels the project's runs before the removal
//   and, after it, any run of those sessions started meanwhile.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "internal/auth/caller.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/workspace/roots.h"
#include "pkg/orvproto/encode.h"
#include "pkg/orvproto/methods.h"

namespace orv::accounts {
class Service;
}
namespace orv::agentrun {
class Engine;
}
namespace orv::nodestore {
class Store;
}

namespace orv::runtime {

inline const base::Sentinel kPromptRequired{"runtime: prompt required"};
inline const base::Sentinel kSessionNotInProject{"runtime: session does not belong to project"};
inline const base::Sentinel kSessionIDRequired{"runtime: session_id required"};

// The longest run time a client can ask for; larger values are cut to it so
// that no deadline leaves the clock's range.
inline constexpr std::chrono::hours kMaxRunTimeout{24 * 366 * 10};

// What the methods act on, borrowed from the runtime for one request.
struct SessionDeps {
  nodestore::Store* store = nullptr;     // required
  agentrun::Engine* engine = nullptr;    // required
  accounts::Service* accts = nullptr;    // may be null: no budget seeding
  workspace::RootConfig roots;           // configured workspaces and node home
};

// A row's handler: runs its one method with the request's raw params. Errors
// of the store, the engine and the validators come back unchanged.
using SessionHandler = base::Result<orvproto::Value> (*)(const base::Context& ctx,
                                                         const SessionDeps& deps,
                                                         const auth::Caller& caller,
                                                         std::string_view params);
using SessionMethod = orvproto::MethodRowOf<SessionHandler>;

// The fourteen methods above with their permissions and handlers: this
// file's rows of the dispatcher's method table.
std::span<const SessionMethod> SessionMethods();
// True for the fourteen method names above (exact, case-sensitive).
bool IsSessionMethod(std::string_view method);

// The handler of method's row; kUnknownMethod for a name without a row.
[[nodiscard]] base::Result<orvproto::Value> HandleSessionMethod(const base::Context& ctx,
                                                  const SessionDeps& deps,
                                                  const auth::Caller& caller,
                                                  std::string_view method,
                                                  std::string_view params);

// The project a request means: a non-blank id (trimmed) must exist; a blank
// one is the first workspace's project, added on first use as (last path
// element, root, "main").
[[nodiscard]] base::Result<std::string> EnsureProjectID(const base::Context& ctx, const SessionDeps& deps,
                                          std::string_view id);

// The title of a session started by a prompt: the trimmed title when given,
// else the trimmed prompt, cut to 80 bytes on a character boundary.
std::string DispatchTitle(std::string_view title, std::string_view prompt);

}  // namespace orv::runtime
