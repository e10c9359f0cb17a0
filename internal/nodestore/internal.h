// Helpers shared by the store's source files. Private to the package.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/sqlite.h"

namespace orv::nodestore::detail {

// The whole schema, run on every open.
extern const char kSchema[];

// ErrInvalidArgument wrapped with a detail.
inline base::Error Invalid(std::string_view detail) {
  return base::Error(ErrInvalidArgument).Wrap(detail);
}

// Text that fits max bytes and holds no NUL character.
inline bool Fits(std::string_view s, std::size_t max) {
  return s.size() <= max && s.find('\0') == std::string_view::npos;
}

// Row readers for a connection already held by the caller; ErrNotFound when
// no row has the id.
base::Result<Project> GetProjectLocked(sql::Handle& h, std::string_view id);
base::Result<Session> GetSessionLocked(sql::Handle& h, std::string_view id);
base::Result<HITLItem> GetHITLLocked(sql::Handle& h, std::string_view id);
base::Result<BoardCard> GetCardLocked(sql::Handle& h, std::string_view id);

}  // namespace orv::nodestore::detail
