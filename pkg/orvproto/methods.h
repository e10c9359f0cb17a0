// What a service package says about each JSON-RPC method it answers: the
// name, the permission a paired device needs for it, whether only local
// callers may call it, whether it is answered at once from memory and
// whether it is urgent, each row written with the handler that answers it.
// The node's dispatcher joins these rows into its one method table; every
// list of known methods is derived from them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace orv::orvproto {

struct MethodSpec {
  std::string_view name;        // exact, case-sensitive
  std::string_view permission;  // empty: no permission needed
  bool local_only = false;      // refused to callers that are not local
  // Answered at once from memory: never waits for the store, a file, a lock
  // held across I/O or a child. A server may answer it on its I/O thread.
  bool non_blocking = false;
  // Never waits behind other requests: a server runs it on threads kept for
  // it alone (the emergency stops).
  bool urgent = false;
};

// An owner's row of the method table: the method's spec joined with the one
// handler that answers it. Handler is the owner's function-pointer type; the
// constructor takes both, so a row cannot be written without its handler
// (and a table check at start refuses a null one).
template <class Handler>
struct MethodRowOf {
  constexpr MethodRowOf(MethodSpec s, Handler h) : spec(s), handler(h) {}
  MethodSpec spec;
  Handler handler;
};

// The row of rows named method (exact, case-sensitive), or nullptr. (Walked
// by index: comparing iterators over rows whose handler returns a
// std::expected would look for that type's comparisons.)
template <class Handler>
constexpr const MethodRowOf<Handler>* FindRow(std::span<const MethodRowOf<Handler>> rows,
                                              std::string_view method) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].spec.name == method) return &rows[i];
  }
  return nullptr;
}

}  // namespace orv::orvproto
