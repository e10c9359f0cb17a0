// The discovery methods of the node's JSON-RPC dispatcher. The dispatcher
// applies its local-only rule and permission table first (workspace.read for
// the two listings, workspace.write for the import), then calls the handler
// of the method's row in Methods().
//
//   method                   params                                   result
//   cli.discover             -                                        [CLIInfo] (8, table order)
//   session.discover_native  -                                        [NativeSessionSummary] ([] when none)
//   session.import_native    source, rel_path, project_id, bot_id     {"imported_messages": n, "session": Session}
//
// session.import_native reads the native session, finds the project
// (ensure_project), creates an "idle" session (agent kind = source, title =
// the native title, imported_from = "<source>:<native_id>") and stores one
// "text_delta" event per message with the payload
// {"imported":true,"role":…,"text":…,"timestamp":…} ("" when the line had no
// timestamp). The events are stored, not published. The first failing append
// ends the method with its error; the session and the events stored before it
// stay.
//
// Params: absent or null mean {}; unknown keys are ignored; a wrong JSON type
// fails with the JSON reader's error. Results are compact JSON text (plain
// mode).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/discover/discover.h"
#include "internal/discover/native.h"
#include "pkg/orvproto/errors.h"
#include "pkg/orvproto/methods.h"

namespace orv::nodestore {
class Store;
}

namespace orv::discover {

inline const base::Sentinel& kUnknownMethod = orvproto::kUnknownMethod;
// The import needs a store and a project lookup the runtime did not give.
inline const base::Sentinel kNoStore{"discover: node store not available"};

// (project_id as sent) -> the id of the project meant: a given id must exist;
// a blank one is the first workspace's project, added on first use.
using EnsureProjectFunc =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view id)>;

// What the handlers need from the runtime for one request.
struct MethodEnv {
  CLIOptions cli;                 // the runtime passes it empty
  NativeOptions native;           // likewise
  nodestore::Store* store = nullptr;  // session.import_native only
  EnsureProjectFunc ensure_project;   // session.import_native only
};

// A row's handler: runs its one method with the request's raw params and
// returns the result as JSON text, or the method's error, unchanged (the
// dispatcher's answer text).
using MethodHandler = base::Result<std::string> (*)(const base::Context& ctx, const MethodEnv& env,
                                                    std::string_view params);
using Method = orvproto::MethodRowOf<MethodHandler>;

// The three methods above with their permissions and handlers: this
// package's rows of the dispatcher's method table.
std::span<const Method> Methods();
// True for the three method names above (exact, case-sensitive).
bool IsDiscoverMethod(std::string_view method);

// The handler of method's row; kUnknownMethod for a name without a row.
[[nodiscard]] base::Result<std::string> HandleMethod(const base::Context& ctx, const MethodEnv& env,
                                       std::string_view method, std::string_view params);

}  // namespace orv::discover
