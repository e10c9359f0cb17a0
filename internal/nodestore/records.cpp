// JSON forms of the store's records as clients receive them.

#include "internal/base/json.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/rows.h"

namespace orv::nodestore {

void WriteJson(base::JsonWriter& w, const Project& p) { base::WriteRecord(w, p); }

void WriteJson(base::JsonWriter& w, const Session& s) { base::WriteRecord(w, s); }

void WriteJson(base::JsonWriter& w, const SessionEvent& e) {
  w.BeginObject();
  w.Field("seq", e.Seq);
  w.Field("session_id", e.SessionID);
  w.Field("kind", e.Kind);
  // Stored payloads are valid JSON; an empty one (never written by the store)
  // still reads as an object.
  w.Key("payload").Raw(e.PayloadJSON.empty() ? std::string_view("{}") : e.PayloadJSON);
  w.Field("created_at", e.CreatedAt);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const HITLItem& h) { base::WriteRecord(w, h); }

void WriteJson(base::JsonWriter& w, const BoardCard& c) { base::WriteRecord(w, c); }

}  // namespace orv::nodestore
