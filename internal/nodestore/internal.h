// Helpers shared by the store's source files. Private to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/error.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/sqlite.h"

namespace orv::nodestore::detail {

// The whole schema, run on every open.
extern const char kSchema[];

// What the writer connection knows of the event logs of the sessions it
// appended to. It holds only while no statement but the appends changed
// the database: `changes` and `version` are the writer's total changes and
// the database's data version (which moves with commits of other
// connections) after the last append, and a mismatch at the next append
// clears every entry.
struct SessionLogs {
  struct Log {
    int64_t oldest = 0;       // seq of the session's oldest event
    int64_t count = 0;        // events the session holds, all >= oldest
    int64_t touched_at = -1;  // the session's updated_at as last written
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
  };
  std::unordered_map<std::string, Log, Hash, std::equal_to<>> logs;
  int64_t changes = -1;
  int64_t version = -1;
};

// kInvalidArgument wrapped with a detail.
inline base::Error Invalid(std::string_view detail) {
  return base::Error(kInvalidArgument).Wrap(detail);
}

// Text that fits max bytes and holds no NUL character.
inline bool Fits(std::string_view s, std::size_t max) {
  return s.size() <= max && s.find('\0') == std::string_view::npos;
}

// Row readers for a connection already held by the caller; kNotFound when
// no row has the id.
[[nodiscard]] base::Result<Project> GetProjectLocked(sql::Handle& h, std::string_view id);
[[nodiscard]] base::Result<Session> GetSessionLocked(sql::Handle& h, std::string_view id);
[[nodiscard]] base::Result<HITLItem> GetHITLLocked(sql::Handle& h, std::string_view id);
[[nodiscard]] base::Result<BoardCard> GetCardLocked(sql::Handle& h, std::string_view id);

}  // namespace orv::nodestore::detail
