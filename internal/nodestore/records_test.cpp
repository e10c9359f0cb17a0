// JSON forms of the records as clients receive them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/nodestore/nodestore.h"
#include "pkg/orvproto/encode.h"

namespace orv::nodestore {
namespace {

template <class T>
std::string Encode(const T& v) {
  base::JsonWriter w(base::JsonMode::kPlain);
  using orvproto::WriteJson;
  WriteJson(w, v);
  return w.str();
}

TEST(Records, EveryKeyInFieldOrder) {
  EXPECT_EQ(Encode(Project{"prj_1", "n", "/r", "main", 1, 2}),
            R"({"id":"prj_1","name":"n","root_path":"/r","default_branch":"main","created_at":1,"updated_at":2})");
  EXPECT_EQ(Encode(Session{"ses_1", "prj_1", "/r", "", "claude", "", "", "idle", 0, "", 3, 4}),
            R"({"id":"ses_1","project_id":"prj_1","worktree_path":"/r","bot_id":"","agent_kind":"claude",)"
            R"("account_slot_id":"","title":"","status":"idle","cost_cents":0,"imported_from":"",)"
            R"("created_at":3,"updated_at":4})");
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
  EXPECT_EQ(Encode(std::vector<Project>{}), "[]");
  EXPECT_EQ(Encode(std::vector<SessionEvent>{{1, "s", "k", "{}", 2}}),
            R"([{"seq":1,"session_id":"s","kind":"k","payload":{},"created_at":2}])");
}

}  // namespace
}  // namespace orv::nodestore
