// The node's one method table. Every JSON-RPC method the runtime knows is one
// row: its name, permission and local-only flag (contributed by the package
// or method file that owns it, as orvproto::MethodSpec rows) joined with the
// handler that answers it. Runtime::Handle looks the method up, applies the
// local-only rule and the permission of its row, then calls its handler.
// MethodPermission, KnownMethods and LocalOnlyMethod read the same rows.
//
// Adding a method: one row in its owner's list, written with its handler
// (orvproto::MethodRowOf takes both). A service package (workspace, discover)
// or method file (sessions, accounts, pairing, terminals) gives its rows with
// handlers of its own type, which dispatch.cpp joins to the runtime's call;
// the runtime's own methods are rows in dispatch.cpp. The table is checked
// when the runtime opens: a row without a handler, or a name given twice,
// stops the node from starting.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "internal/auth/caller.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "pkg/orvproto/encode.h"
#include "pkg/orvproto/methods.h"

namespace orv::runtime {

class Runtime;

// One request as a handler sees it.
struct MethodCall {
  const base::Context& ctx;
  const auth::Caller& caller;
  std::string_view method;
  std::string_view params;  // raw bytes as received; empty when absent
};

using MethodHandler = base::Result<orvproto::Value> (*)(Runtime& rt, const MethodCall& call);
// A row of the runtime's own method files (dispatch.cpp, pairing.cpp).
using RuntimeMethod = orvproto::MethodRowOf<MethodHandler>;

// A row of the joined table.
struct MethodRow {
  orvproto::MethodSpec spec;
  std::function<base::Result<orvproto::Value>(Runtime& rt, const MethodCall& call)> handler;
  // False for a row the interface server answers before the runtime sees it.
  bool runtime_answers = true;
};

// The explicit seams. A row whose service is not part of this build answers
// "runtime: not available yet: <method>" through AnswerNotAvailableYet; a row
// the interface server answers before the runtime sees it (it is local only
// here, and unknown to the runtime) uses AnswerUnknownToRuntime and is left
// out of KnownMethods.
[[nodiscard]] base::Result<orvproto::Value> AnswerNotAvailableYet(Runtime& rt, const MethodCall& call);
[[nodiscard]] base::Result<orvproto::Value> AnswerUnknownToRuntime(Runtime& rt, const MethodCall& call);

// Every row, each name once.
std::span<const MethodRow> MethodTable();
// Refuses a table with a row that has no name or no handler, or with a name
// given twice; the runtime does not open with such a table.
[[nodiscard]] base::Result<> CheckMethodTable(std::span<const MethodRow> rows);
// True for a method whose row is marked urgent (the emergency stops).
bool UrgentMethod(std::string_view method);
// The row of a method name (exact, case-sensitive), or nullptr.
const MethodRow* FindMethod(std::string_view method);

}  // namespace orv::runtime
