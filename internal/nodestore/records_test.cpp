// JSON forms of the records as clients receive them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/testutil.h"
#include "pkg/orvproto/encode.h"

namespace orv::nodestore {
namespace {

template <class T>
std::string Encode(const T& v) {
  base::JsonWriter w(base::JsonMode::kPlain);
  using orvproto::WriteJson;
  // Left unqualified on purpose: the overloads for records are found through their argument's
  // namespace, while the using declaration adds those of orvproto, which that lookup would not
  // reach for a vector of records.
  WriteJson(w, v);
  return w.str();
}

TEST(Records, EveryKeyInFieldOrder) {
  // The records are filled by position, so these tests depend on the order in which the members
  // are declared. Reordering a struct can shift values to other keys without a compile error where
  // the types agree.
  EXPECT_EQ(Encode(Project{"prj_1", "n", "/r", "main", 1, 2}),
            R"({"id":"prj_1","name":"n","root_path":"/r","default_branch":"main","created_at":1,"updated_at":2})");
  EXPECT_EQ(Encode(Session{"ses_1", "prj_1", "/r", "", "claude", "", "", "idle", 0, "", 3, 4}),
            R"({"id":"ses_1","project_id":"prj_1","worktree_path":"/r","bot_id":"","agent_kind":"claude",)"
            R"("account_slot_id":"","title":"","status":"idle","cost_cents":0,"imported_from":"",)"
            R"("created_at":3,"updated_at":4})");
  // Empty strings and zeros are written out, not skipped: an undecided item carries
  // "decided_at":0, so clients can rely on every key being there.
  EXPECT_EQ(Encode(HITLItem{"hitl_1", "", "", "approval", "t", "", "medium", "pending", "", 5, 0}),
            R"({"id":"hitl_1","session_id":"","project_id":"","kind":"approval","title":"t",)"
            R"("summary":"","risk_level":"medium","status":"pending","decision_note":"",)"
            R"("created_at":5,"decided_at":0})");
  EXPECT_EQ(Encode(BoardCard{"crd_1", "", "", "", "t", "", "inbox", 6, 7}),
            R"({"id":"crd_1","project_id":"","session_id":"","bot_id":"","title":"t","body":"",)"
            R"("lane":"inbox","created_at":6,"updated_at":7})");
}

TEST(Records, EventPayloadIsEmbeddedAsStored) {
  // Compacted byte-wise; escapes inside strings stay exactly as stored.
  SessionEvent e{9, "ses_1", "message", " {\"a\" : \"\\u003c<\" ,\n \"b\":[1, 2]} ", 10};
  EXPECT_EQ(Encode(e),
            R"({"seq":9,"session_id":"ses_1","kind":"message","payload":{"a":"\u003c<","b":[1,2]},"created_at":10})");
}

TEST(Records, ListsAreArraysEvenWhenEmpty) {
  // An empty list must be "[]" and not null, so that clients can iterate over it without a special
  // case.
  EXPECT_EQ(Encode(std::vector<Project>{}), "[]");
  EXPECT_EQ(Encode(std::vector<SessionEvent>{{1, "s", "k", "{}", 2}}),
            R"([{"seq":1,"session_id":"s","kind":"k","payload":{},"created_at":2}])");
}

// Each member lands in the column of its name: the rows as another reader
// of the database sees them, every member given a value of its own.
using RowsTest = testing::StoreTest;

// Reads one row through a separate read-only connection, bypassing the store's own reader. If
// opening, preparing or finding the row fails, the result is an empty vector, which then fails the
// caller's comparison.
std::vector<std::string> RawRow(const std::string& db_path, const std::string& sql,
                                const std::string& id) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed too;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // SQLite converts integers to decimal text here, which is why callers compare with
        // std::to_string. The pointer is good only until the statement moves on or is finalized,
        // so the text is copied at once. NULL becomes "<null>" to keep it apart from an empty
        // string.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        out.emplace_back(t == nullptr ? "<null>" : t);
      }
    }
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one open. A null statement from a failed prepare is harmless here.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST_F(RowsTest, MembersLandInTheirNamedColumns) {
  const std::string root = Folder("proj");
  auto p = store_->AddProject(ctx_, "pname", root, "trunk");
  ASSERT_TRUE(p) << p.error().message();
  // The column list is written by hand instead of coming from SelectRows. A wrong pairing in the
  // field table would affect writing and reading alike and cancel out in a round trip; only an
  // independent query reveals it.
  EXPECT_EQ(RawRow(store_->DBPath(),
                   "SELECT id, name, root_path, default_branch, created_at, updated_at "
                   "FROM projects WHERE id = ?1",
                   p->ID),
            (std::vector<std::string>{p->ID, "pname", root, "trunk", std::to_string(p->CreatedAt),
                                      std::to_string(p->UpdatedAt)}));
  // Comparing the JSON forms checks all fields of the record in one step.
  EXPECT_EQ(Encode(store_->GetProject(ctx_, p->ID).value()), Encode(*p));

  auto s = store_->CreateSession(ctx_, {.ProjectID = p->ID,
                                        .BotID = "bot",
                                        .AgentKind = "codex",
                                        .AccountSlotID = "slot",
                                        .Title = "title",
                                        .Status = "running",
                                        .ImportedFrom = "codex:x"});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(store_->AddSessionCost(ctx_, s->ID, 42));
  // s was returned before the cost was added, so the expected cost is the literal 42 rather than
  // s->CostCents. The query leaves out updated_at, which a later change to the session may move
  // past the value in s.
  EXPECT_EQ(RawRow(store_->DBPath(),
                   "SELECT id, project_id, worktree_path, bot_id, agent_kind, account_slot_id, title, "
                   "status, cost_cents, imported_from, created_at FROM sessions WHERE id = ?1",
                   s->ID),
            (std::vector<std::string>{s->ID, p->ID, root, "bot", "codex", "slot", "title", "running",
                                      "42", "codex:x", std::to_string(s->CreatedAt)}));
  auto s_read = store_->GetSession(ctx_, s->ID).value();
  EXPECT_EQ(s_read.CostCents, 42);
  EXPECT_EQ(s_read.ImportedFrom, "codex:x");
  EXPECT_EQ(s_read.AccountSlotID, "slot");

  auto h = store_->CreateHITL(ctx_, {.SessionID = s->ID,
                                     .ProjectID = p->ID,
                                     .Kind = "tool",
                                     .Title = "htitle",
                                     .Summary = "hsum",
                                     .RiskLevel = "critical"});
  ASSERT_TRUE(h) << h.error().message();
  // The decision is given as "approve" but stored as the status "approved". The time of the
  // decision is known only from the record returned here, since h dates from before it.
  auto decided = store_->RespondHITL(ctx_, h->ID, "approve", "fine");
  ASSERT_TRUE(decided) << decided.error().message();
  EXPECT_EQ(RawRow(store_->DBPath(),
                   "SELECT id, session_id, project_id, kind, title, summary, risk_level, status, "
                   "decision_note, created_at, decided_at FROM hitl_items WHERE id = ?1",
                   h->ID),
            (std::vector<std::string>{h->ID, s->ID, p->ID, "tool", "htitle", "hsum", "critical",
                                      "approved", "fine", std::to_string(h->CreatedAt),
                                      std::to_string(decided->DecidedAt)}));
  EXPECT_EQ(Encode(store_->GetHITL(ctx_, h->ID).value()), Encode(*decided));

  // No project id is given, yet the row below is expected to hold p->ID: the card takes it from
  // its session.
  auto c = store_->CreateCard(ctx_, {.SessionID = s->ID,
                                     .BotID = "cbot",
                                     .Title = "ctitle",
                                     .Body = "cbody",
                                     .Lane = "review"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(RawRow(store_->DBPath(),
                   "SELECT id, project_id, session_id, bot_id, title, body, lane, created_at, "
                   "updated_at FROM board_cards WHERE id = ?1",
                   c->ID),
            (std::vector<std::string>{c->ID, p->ID, s->ID, "cbot", "ctitle", "cbody", "review",
                                      std::to_string(c->CreatedAt), std::to_string(c->UpdatedAt)}));
  EXPECT_EQ(Encode(store_->GetCard(ctx_, c->ID).value()), Encode(*c));
}

}  // namespace
}  // namespace orv::nodestore
