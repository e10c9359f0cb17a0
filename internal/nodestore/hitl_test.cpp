// Approval items and board cards.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/testutil.h"
#include "pkg/orvproto/errors.h"

namespace orv::nodestore {
namespace {

using HITLTest = testing::StoreTest;
using CardsTest = testing::StoreTest;

// Checks approval items and board cards through the store's public methods against a real
// database. Most tests create rows, change them and read them back, comparing both the returned
// value and the stored one. Refusals are compared by exact message or error kind, and later counts
// show that refused calls wrote nothing. One test lets ten threads answer the same item to show
// that a single decision wins.
TEST_F(HITLTest, CreateNormalises) {
  auto it = store_->CreateHITL(ctx_, {.SessionID = " ses_a ",
                                      .ProjectID = " prj_a ",
                                      .Kind = "",
                                      .Title = "  Run rm -rf build?  ",
                                      .Summary = "  why  ",
                                      .RiskLevel = "  HIGH "});
  ASSERT_TRUE(it) << it.error().message();
  EXPECT_EQ(it->ID.rfind("hitl_", 0), 0u);
  // The id is the five characters of the prefix followed by 24 more.
  EXPECT_EQ(it->ID.size(), 5u + 24u);
  EXPECT_EQ(it->SessionID, "ses_a");
  EXPECT_EQ(it->ProjectID, "prj_a");
  EXPECT_EQ(it->Kind, "approval");
  EXPECT_EQ(it->Title, "Run rm -rf build?");
  EXPECT_EQ(it->Summary, "why");
  EXPECT_EQ(it->RiskLevel, "high");
  EXPECT_EQ(it->Status, "pending");
  EXPECT_EQ(it->DecisionNote, "");
  EXPECT_EQ(it->DecidedAt, 0);
  // Reading the item back shows that the normalised values were written, and not just returned to
  // the caller.
  auto read = store_->GetHITL(ctx_, it->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Title, it->Title);
  EXPECT_EQ(read->RiskLevel, "high");
  EXPECT_EQ(read->CreatedAt, it->CreatedAt);

  // Fields left out of the initialiser are empty, so this item gets the default risk while its
  // kind is only trimmed.
  auto medium = store_->CreateHITL(ctx_, {.Kind = " tool ", .Title = "t"});
  ASSERT_TRUE(medium);
  EXPECT_EQ(medium->RiskLevel, "medium");
  EXPECT_EQ(medium->Kind, "tool");

  // A summary of 40000 bytes is cut on a character boundary.
  std::string summary = "a";
  while (summary.size() < 40000) summary += "\xc3\xa9";  // é
  // One "a" followed by two-byte characters puts every character boundary at an odd offset. The
  // limit of 32768 falls in the middle of a character, so the cut goes back one byte to 32767 = 1
  // + 2 x 16383.
  auto cut = store_->CreateHITL(ctx_, {.Title = "t", .Summary = summary});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Summary.size(), 32767u);
  EXPECT_EQ(store_->GetHITL(ctx_, cut->ID)->Summary, cut->Summary);
}

TEST_F(HITLTest, CreateRefusals) {
  struct Case {
    CreateHITLParams params;
    std::string message;
  };
  // The title containing NUL is built with an explicit length of 3, because the constructor taking
  // only a C string would stop at the NUL and produce a valid title. The risk cases show that the
  // error quotes the trimmed, lower-case value and escapes control characters.
  const Case cases[] = {
      {{.Title = "  "}, "nodestore: invalid argument: invalid hitl title"},
      {{.Title = std::string(513, 't')}, "nodestore: invalid argument: invalid hitl title"},
      {{.Title = std::string("a\0b", 3)}, "nodestore: invalid argument: invalid hitl title"},
      {{.Title = "t", .RiskLevel = " Severe "},
       "nodestore: invalid argument: invalid risk_level \"severe\""},
      {{.Title = "t", .RiskLevel = "lo\x01w"},
       "nodestore: invalid argument: invalid risk_level \"lo\\x01w\""},
      {{.Kind = std::string(513, 'k'), .Title = "t"},
       "nodestore: invalid argument: invalid hitl kind"},
  };
  for (const auto& c : cases) {
    auto it = store_->CreateHITL(ctx_, c.params);
    ASSERT_FALSE(it) << c.message;
    EXPECT_TRUE(Is(it.error(), kInvalidArgument));
    EXPECT_EQ(it.error().message(), c.message);
  }
  // 512 bytes is the longest title accepted, one less than the refused case above. It is also the
  // only row the listing below may contain.
  EXPECT_TRUE(store_->CreateHITL(ctx_, {.Title = std::string(512, 't')}));
  EXPECT_EQ(store_->ListHITL(ctx_, "", "")->size(), 1u);
}

TEST_F(HITLTest, RespondDecidesOnce) {
  auto it = store_->CreateHITL(ctx_, {.Title = "t"});
  ASSERT_TRUE(it);
  // An unknown decision is refused before anything is written, so the item is still pending for
  // the approval that follows.
  auto bad = store_->RespondHITL(ctx_, it->ID, "maybe", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nodestore: invalid argument: decision must be approve or reject");

  std::string note(5000, 'n');
  // The decision may carry blanks and capitals. The note of 5000 bytes is cut to 4096 instead of
  // being refused.
  auto ok = store_->RespondHITL(ctx_, it->ID, " Approve ", note);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, "approved");
  EXPECT_EQ(ok->DecisionNote.size(), 4096u);
  EXPECT_GT(ok->DecidedAt, 0);

  // The second answer must fail and also leave the first decision alone, which is why both status
  // and note are read again.
  auto again = store_->RespondHITL(ctx_, it->ID, "reject", "x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExactly(again.error(), kHITLAlreadyDecided));
  EXPECT_EQ(store_->GetHITL(ctx_, it->ID)->Status, "approved");
  EXPECT_EQ(store_->GetHITL(ctx_, it->ID)->DecisionNote.size(), 4096u);

  // An unknown id must not be mistaken for an item that was already decided, although the guarded
  // update changes no row in both cases.
  auto missing = store_->RespondHITL(ctx_, "hitl_missing", "approve", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsExactly(missing.error(), kNotFound));
  EXPECT_TRUE(IsExactly(store_->GetHITL(ctx_, "hitl_missing").error(), kNotFound));

  struct Case {
    const char* decision;
    const char* status;
  };
  // Each word needs a fresh item, since an item accepts only one decision. Both the short and the
  // long form lead to the same stored status.
  for (const Case& c : {Case{"approved", "approved"}, Case{"REJECT", "rejected"},
                        Case{"rejected", "rejected"}, Case{"approve", "approved"}}) {
    auto fresh = store_->CreateHITL(ctx_, {.Title = "t"});
    auto r = store_->RespondHITL(ctx_, fresh->ID, c.decision, "");
    ASSERT_TRUE(r) << c.decision;
    EXPECT_EQ(r->Status, c.status);
  }
}

TEST_F(HITLTest, ConcurrentAnswersGiveExactlyOneSuccess) {
  auto it = store_->CreateHITL(ctx_, {.Title = "t"});
  ASSERT_TRUE(it);
  constexpr int kThreads = 10;
  // Each outcome has its own counter, so an unexpected error lands in other and is not taken for a
  // lost race.
  std::atomic<int> ok{0}, decided{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Half of the threads approve and half reject, so the winner may be either; the test only
      // requires that there is exactly one.
      auto r = store_->RespondHITL(base::Context::Background(), it->ID,
                                   i % 2 == 0 ? "approve" : "reject", std::to_string(i));
      if (r) {
        ++ok;
      } else if (IsExactly(r.error(), kHITLAlreadyDecided)) {
        ++decided;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(decided.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(HITLTest, ListFiltersAndOrder) {
  auto a1 = store_->CreateHITL(ctx_, {.ProjectID = "prj_a", .Title = "a1"});
  auto b1 = store_->CreateHITL(ctx_, {.ProjectID = "prj_b", .Title = "b1"});
  auto a2 = store_->CreateHITL(ctx_, {.ProjectID = "prj_a", .Title = "a2"});
  ASSERT_TRUE(a1 && b1 && a2);
  // Leaves a1 and b1 pending and a2 rejected, which is what the expected counts below are worked
  // out from.
  ASSERT_TRUE(store_->RespondHITL(ctx_, a2->ID, "reject", ""));
  struct Case {
    std::string project;
    std::string status;
    std::size_t want;
  };
  // Blank filters are ignored and padded ones trimmed, so the second case finds the two pending
  // items of both projects. An unknown status such as "bogus" is not an error and simply matches
  // nothing.
  const Case cases[] = {
      {"", "", 3},        {" ", " pending ", 2}, {"prj_a", "", 2},     {"prj_a", "pending", 1},
      {"prj_a", "rejected", 1}, {"prj_c", "", 0}, {"", "approved", 0}, {"", "bogus", 0},
  };
  for (const auto& c : cases) {
    auto r = store_->ListHITL(ctx_, c.project, c.status);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.want) << c.project << "/" << c.status;
    // Starting at 1 compares each item with the one before it and skips lists with fewer than two.
    for (std::size_t i = 1; i < r->size(); ++i) {
      const auto& prev = (*r)[i - 1];
      const auto& cur = (*r)[i];
      // The items are created so quickly that they may share a millisecond, so the id has to be
      // accepted as the tie-breaker.
      EXPECT_TRUE(prev.CreatedAt > cur.CreatedAt ||
                  (prev.CreatedAt == cur.CreatedAt && prev.ID < cur.ID));
    }
  }
}

TEST_F(CardsTest, CreateWithSessionsAndProjects) {
  Project a = AddProject("a");
  Project b = AddProject("b");
  Session sa = AddSession(a);

  // The session id carries a leading blank, so the lookup works only if it is trimmed first. The
  // card names no project and must take over that of the session.
  auto from_session = store_->CreateCard(ctx_, {.SessionID = " " + sa.ID, .Title = " t "});
  ASSERT_TRUE(from_session) << from_session.error().message();
  EXPECT_EQ(from_session->ProjectID, a.ID);
  EXPECT_EQ(from_session->Lane, "inbox");
  EXPECT_EQ(from_session->Title, "t");
  EXPECT_EQ(from_session->CreatedAt, from_session->UpdatedAt);
  EXPECT_EQ(from_session->ID.rfind("crd_", 0), 0u);

  // A card may stand without session and project; its padded lane and bot id are trimmed.
  auto neither = store_->CreateCard(ctx_, {.BotID = " bot ", .Title = "t", .Lane = " done "});
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->ProjectID, "");
  EXPECT_EQ(neither->BotID, "bot");
  EXPECT_EQ(neither->Lane, "done");

  auto wrong = store_->CreateCard(ctx_, {.ProjectID = b.ID, .SessionID = sa.ID, .Title = "t"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "nodestore: invalid argument: session does not belong to project");
  // The session of a card must exist, whereas the approval items in the tests above are created
  // with ids that belong to no stored row.
  auto no_session = store_->CreateCard(ctx_, {.SessionID = "ses_missing", .Title = "t"});
  ASSERT_FALSE(no_session);
  EXPECT_TRUE(IsExactly(no_session.error(), kNotFound));
  // Lane names are compared with their case, so "Inbox" is not the default lane "inbox".
  auto bad_lane = store_->CreateCard(ctx_, {.Title = "t", .Lane = "Inbox"});
  ASSERT_FALSE(bad_lane);
  EXPECT_TRUE(Is(bad_lane.error(), orvproto::kUnknownBoardLane));
  EXPECT_EQ(bad_lane.error().message(), "orvproto: unknown board lane: \"Inbox\"");
  // The last title ends in a NUL that trimming must not remove, and the length of 2 keeps it in
  // the string.
  for (const std::string& title : {std::string(" "), std::string(513, 'x'), std::string("a\0", 2)}) {
    auto r = store_->CreateCard(ctx_, {.Title = title});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nodestore: invalid argument: invalid card title");
  }
  // All characters are single bytes here, so the cut lands exactly on the limit of 32768.
  std::string body(40000, 'b');
  auto cut = store_->CreateCard(ctx_, {.Title = "t", .Body = body});
  ASSERT_TRUE(cut);
  EXPECT_EQ(store_->GetCard(ctx_, cut->ID)->Body.size(), 32768u);
  // Only the cards from from_session, neither and cut exist; each refused call left no row.
  EXPECT_EQ(store_->ListCards(ctx_, "")->size(), 3u);
}

TEST_F(CardsTest, MoveAndList) {
  auto c1 = store_->CreateCard(ctx_, {.ProjectID = "prj_a", .SessionID = "", .Title = "1"});
  auto c2 = store_->CreateCard(ctx_, {.ProjectID = "prj_a", .Title = "2"});
  auto c3 = store_->CreateCard(ctx_, {.ProjectID = "prj_b", .Title = "3"});
  ASSERT_TRUE(c1 && c2 && c3);

  auto moved = store_->MoveCard(ctx_, c1->ID, "review");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Lane, "review");
  // Both times may fall in the same millisecond, so equality has to be allowed.
  EXPECT_GE(moved->UpdatedAt, c1->UpdatedAt);
  // Moving a card to the lane it is already in still matches its row and must not be reported as
  // not found.
  auto same = store_->MoveCard(ctx_, c1->ID, "review");
  ASSERT_TRUE(same);

  auto empty_lane = store_->MoveCard(ctx_, c1->ID, "");
  ASSERT_FALSE(empty_lane);
  EXPECT_EQ(empty_lane.error().message(), "orvproto: unknown board lane: \"\"");
  // MoveCard does not trim the lane, unlike CreateCard, so the padded name is unknown to it.
  auto padded = store_->MoveCard(ctx_, c1->ID, " done");
  ASSERT_FALSE(padded);
  EXPECT_TRUE(Is(padded.error(), orvproto::kUnknownBoardLane));
  EXPECT_TRUE(IsExactly(store_->MoveCard(ctx_, "crd_missing", "done").error(), kNotFound));
  EXPECT_TRUE(IsExactly(store_->GetCard(ctx_, "crd_missing").error(), kNotFound));

  auto list_a = store_->ListCards(ctx_, " prj_a ");
  ASSERT_TRUE(list_a);
  ASSERT_EQ(list_a->size(), 2u);
  // Newest update first, ties by id.
  const auto& first = (*list_a)[0];
  const auto& second = (*list_a)[1];
  EXPECT_TRUE(first.UpdatedAt > second.UpdatedAt ||
              (first.UpdatedAt == second.UpdatedAt && first.ID < second.ID));
  // c1 was moved after c2 was created, so its update time cannot be the earlier one.
  EXPECT_GE(store_->GetCard(ctx_, c1->ID)->UpdatedAt, c2->UpdatedAt);
  EXPECT_EQ(store_->ListCards(ctx_, "")->size(), 3u);
  EXPECT_TRUE(store_->ListCards(ctx_, "prj_none")->empty());
}

TEST_F(CardsTest, MoveCardsBySession) {
  Project p = AddProject("p");
  Session s = AddSession(p);
  Session other = AddSession(p);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->CreateCard(ctx_, {.SessionID = s.ID, .Title = "t"}));
  ASSERT_TRUE(store_->CreateCard(ctx_, {.SessionID = other.ID, .Title = "t"}));

  // The blank session id is answered with 0 before the lane is looked at, so the unknown lane
  // raises no error here.
  EXPECT_EQ(store_->MoveCardsBySession(ctx_, "  ", "bogus").value(), 0);
  EXPECT_EQ(store_->MoveCardsBySession(ctx_, s.ID, "done").value(), 3);
  EXPECT_EQ(store_->MoveCardsBySession(ctx_, "ses_none", "done").value(), 0);
  // With a real session the unknown lane is refused, and the final count shows that its cards
  // stayed in "done".
  auto bad = store_->MoveCardsBySession(ctx_, s.ID, "Done");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), orvproto::kUnknownBoardLane));
  int done = 0;
  auto cards = store_->ListCards(ctx_, p.ID);
  ASSERT_TRUE(cards);
  for (const auto& c : *cards) {
    if (c.Lane == "done") {
      ++done;
      // The project also holds the other session's card, which must not have been moved along with
      // these three.
      EXPECT_EQ(c.SessionID, s.ID);
    }
  }
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace orv::nodestore
