// The node's one method table. Every JSON-RPC method the runtime knows is one
// row: its name, permission and local-only flag (contributed by the package
// or method file that owns it, as orvproto::MethodSpec rows) joined with the
// handler that answers it. Runtime::Handle looks the method up, applies the
// local-only rule and the permission of its row, then calls its handler.
// MethodPermission, KnownMethods and LocalOnlyMethod read the same rows.
//
// Adding a method: one row in its owner's list plus its handler. The rows of
// a service package (workspace, discover) or method file (sessions, accounts,
// pairing, terminals) all go to that owner's handler; the runtime's own
// methods are full rows in dispatch.cpp.
#pragma once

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

struct MethodRow {
  orvproto::MethodSpec spec;
  MethodHandler handler = nullptr;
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
// The row of a method name (exact, case-sensitive), or nullptr.
const MethodRow* FindMethod(std::string_view method);

}  // namespace orv::runtime
