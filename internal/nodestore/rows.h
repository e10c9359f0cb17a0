// The store's records written down once: one field table per record names
// its columns in order, and the column names are also the record's JSON
// keys. The SELECT list, the INSERT with its bindings, the row reader and
// the JSON writer all walk that table. Private to the package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/json_fields.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/sqlite.h"

namespace orv::nodestore {

constexpr auto JsonFieldsOf(const Project*) {
  using base::JsonField;
  return std::tuple{
      JsonField("id", &Project::ID),
      JsonField("name", &Project::Name),
      JsonField("root_path", &Project::RootPath),
      JsonField("default_branch", &Project::DefaultBranch),
      JsonField("created_at", &Project::CreatedAt),
      JsonField("updated_at", &Project::UpdatedAt),
  };
}
constexpr std::string_view JsonRecordName(const Project*) { return "project"; }
constexpr std::string_view RowTableOf(const Project*) { return "projects"; }

constexpr auto JsonFieldsOf(const Session*) {
  using base::JsonField;
  return std::tuple{
      JsonField("id", &Session::ID),
      JsonField("project_id", &Session::ProjectID),
      JsonField("worktree_path", &Session::WorktreePath),
      JsonField("bot_id", &Session::BotID),
      JsonField("agent_kind", &Session::AgentKind),
      JsonField("account_slot_id", &Session::AccountSlotID),
      JsonField("title", &Session::Title),
      JsonField("status", &Session::Status),
      JsonField("cost_cents", &Session::CostCents),
      JsonField("imported_from", &Session::ImportedFrom),
      JsonField("created_at", &Session::CreatedAt),
      JsonField("updated_at", &Session::UpdatedAt),
  };
}
constexpr std::string_view JsonRecordName(const Session*) { return "session"; }
constexpr std::string_view RowTableOf(const Session*) { return "sessions"; }

constexpr auto JsonFieldsOf(const HITLItem*) {
  using base::JsonField;
  return std::tuple{
      JsonField("id", &HITLItem::ID),
      JsonField("session_id", &HITLItem::SessionID),
      JsonField("project_id", &HITLItem::ProjectID),
      JsonField("kind", &HITLItem::Kind),
      JsonField("title", &HITLItem::Title),
      JsonField("summary", &HITLItem::Summary),
      JsonField("risk_level", &HITLItem::RiskLevel),
      JsonField("status", &HITLItem::Status),
      JsonField("decision_note", &HITLItem::DecisionNote),
      JsonField("created_at", &HITLItem::CreatedAt),
      JsonField("decided_at", &HITLItem::DecidedAt),
  };
}
constexpr std::string_view JsonRecordName(const HITLItem*) { return "hitl item"; }
constexpr std::string_view RowTableOf(const HITLItem*) { return "hitl_items"; }

constexpr auto JsonFieldsOf(const BoardCard*) {
  using base::JsonField;
  return std::tuple{
      JsonField("id", &BoardCard::ID),
      JsonField("project_id", &BoardCard::ProjectID),
      JsonField("session_id", &BoardCard::SessionID),
      JsonField("bot_id", &BoardCard::BotID),
      JsonField("title", &BoardCard::Title),
      JsonField("body", &BoardCard::Body),
      JsonField("lane", &BoardCard::Lane),
      JsonField("created_at", &BoardCard::CreatedAt),
      JsonField("updated_at", &BoardCard::UpdatedAt),
  };
}
constexpr std::string_view JsonRecordName(const BoardCard*) { return "board card"; }
constexpr std::string_view RowTableOf(const BoardCard*) { return "board_cards"; }

namespace detail {

template <class R>
constexpr auto RowFields() {
  return JsonFieldsOf(static_cast<const R*>(nullptr));
}

// "a, b, c": the columns of R in table order.
template <class R>
std::string ColumnList() {
  std::string out;
  std::apply([&](const auto&... f) { ((out += out.empty() ? "" : ", ", out += f.key), ...); },
             RowFields<R>());
  return out;
}

// "SELECT <columns> FROM <table>" followed by rest (a condition, an order).
// Call sites keep the text in a function-local static: the statement cache
// is keyed by it.
template <class R>
std::string SelectRows(std::string_view rest) {
  std::string sql = "SELECT " + ColumnList<R>() + " FROM ";
  sql += RowTableOf(static_cast<const R*>(nullptr));
  sql += rest;
  return sql;
}

// "INSERT INTO <table> (<columns>) VALUES (?1, ..., ?n)" followed by rest;
// BindRow binds a record to it.
template <class R>
std::string InsertRow(std::string_view rest) {
  std::string sql = "INSERT INTO ";
  sql += RowTableOf(static_cast<const R*>(nullptr));
  sql += " (" + ColumnList<R>() + ") VALUES (";
  constexpr std::size_t n = std::tuple_size_v<decltype(RowFields<R>())>;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) sql += ", ";
    sql += "?" + std::to_string(i);
  }
  sql += ")";
  sql += rest;
  return sql;
}

template <class R>
void BindRow(sql::Stmt& st, const R& r) {
  int idx = 0;
  std::apply([&](const auto&... f) { (st.Bind(++idx, r.*(f.member)), ...); }, RowFields<R>());
}

inline void ReadColumn(const sql::Stmt& st, int col, std::string* out) { *out = st.Text(col); }
inline void ReadColumn(const sql::Stmt& st, int col, int64_t* out) { *out = st.Int(col); }

// The record of the current row of a statement made by SelectRows<R>.
template <class R>
R ReadRow(const sql::Stmt& st) {
  R r;
  int col = 0;
  std::apply([&](const auto&... f) { (ReadColumn(st, col++, &(r.*(f.member))), ...); },
             RowFields<R>());
  return r;
}

}  // namespace detail
}  // namespace orv::nodestore
