// What a service package says about each JSON-RPC method it answers: the
// name, the permission a paired device needs for it, whether only local
// callers may call it, and whether it is answered at once from memory. The
// node's dispatcher joins these rows with its handlers into its one method
// table; every list of known methods is derived from them.
#pragma once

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
};

// True when one of specs is named method.
constexpr bool HasMethod(std::span<const MethodSpec> specs, std::string_view method) {
  for (const MethodSpec& s : specs) {
    if (s.name == method) return true;
  }
  return false;
}

}  // namespace orv::orvproto
