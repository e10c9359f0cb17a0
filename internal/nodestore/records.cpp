// JSON forms of the store's records as clients receive them.

#include "internal/base/json.h"
#include "internal/nodestore/nodestore.h"

namespace orv::nodestore {

void WriteJson(base::JsonWriter& w, const Project& p) {
  w.BeginObject();
  w.Field("id", p.ID);
  w.Field("name", p.Name);
  w.Field("root_path", p.RootPath);
  w.Field("default_branch", p.DefaultBranch);
  w.Field("created_at", p.CreatedAt);
  w.Field("updated_at", p.UpdatedAt);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Session& s) {
  w.BeginObject();
  w.Field("id", s.ID);
  w.Field("project_id", s.ProjectID);
  w.Field("worktree_path", s.WorktreePath);
  w.Field("bot_id", s.BotID);
  w.Field("agent_kind", s.AgentKind);
  w.Field("account_slot_id", s.AccountSlotID);
  w.Field("title", s.Title);
  w.Field("status", s.Status);
  w.Field("cost_cents", s.CostCents);
  w.Field("imported_from", s.ImportedFrom);
  w.Field("created_at", s.CreatedAt);
  w.Field("updated_at", s.UpdatedAt);
  w.EndObject();
}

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

void WriteJson(base::JsonWriter& w, const HITLItem& h) {
  w.BeginObject();
  w.Field("id", h.ID);
  w.Field("session_id", h.SessionID);
  w.Field("project_id", h.ProjectID);
  w.Field("kind", h.Kind);
  w.Field("title", h.Title);
  w.Field("summary", h.Summary);
  w.Field("risk_level", h.RiskLevel);
  w.Field("status", h.Status);
  w.Field("decision_note", h.DecisionNote);
  w.Field("created_at", h.CreatedAt);
  w.Field("decided_at", h.DecidedAt);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const BoardCard& c) {
  w.BeginObject();
  w.Field("id", c.ID);
  w.Field("project_id", c.ProjectID);
  w.Field("session_id", c.SessionID);
  w.Field("bot_id", c.BotID);
  w.Field("title", c.Title);
  w.Field("body", c.Body);
  w.Field("lane", c.Lane);
  w.Field("created_at", c.CreatedAt);
  w.Field("updated_at", c.UpdatedAt);
  w.EndObject();
}

}  // namespace orv::nodestore
