// The error identities of the node store, compared with base::Is.
#pragma once

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace orv::nodestore {

// Always wrapped with a detail: "nodestore: invalid argument: <detail>".
inline const base::Sentinel kInvalidArgument{"nodestore: invalid argument"};
// Bare: a row addressed by id or path does not exist.
inline const base::Sentinel kNotFound{"nodestore: not found"};
// Bare: a project root is, contains or lies inside a node home.
inline const base::Sentinel kPathOverlapsNodeHome{"nodestore: path overlaps node home"};
// Bare: RespondHITL on an item that was decided before.
inline const base::Sentinel kHITLAlreadyDecided{"nodestore: hitl item already decided"};

// Errors raised by the database itself, wrapped with SQLite's message.
inline const base::Sentinel kDatabase{"nodestore: database error"};
// A constraint of the schema refused a write (foreign key, unique, not
// null), wrapped with SQLite's message such as "FOREIGN KEY constraint failed".
inline const base::Sentinel kConstraint{"nodestore: constraint failed"};
// The store was used after Close.
inline const base::Sentinel kClosed{"nodestore: store closed"};
// The caller's context ended a waiting or running statement: the store
// reports base's identities, so Is(err, base::kCanceled) holds as well.
inline const base::Sentinel& kCanceled = base::kCanceled;
inline const base::Sentinel& kDeadlineExceeded = base::kDeadlineExceeded;

}  // namespace orv::nodestore
