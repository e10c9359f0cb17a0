// Session events: payloads, limits, retention, checkpoints and listing.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/nodestore/nodestore.h"
#include "internal/nodestore/testutil.h"

namespace orv::nodestore {
namespace {

namespace fs = std::filesystem;

// Runs the store's event log through its public calls and, where needed, through a second SQLite
// connection on the same database file. Each test starts with one project and one session, appends
// events and compares what ListEvents returns with the sequence numbers AppendEvent handed back.
// The single-threaded tests pin down payload forms, refusals, the limit of 500 events per session,
// paging and log checkpoints. The threaded ones collect results under a mutex or in atomics and
// judge them after the threads are joined. Tests that need every event to survive stay below 500
// per session.
class EventsTest : public testing::StoreTest {
 protected:
  // The base fixture is set up before AddProject and AddSession are called, and both results are
  // kept because nearly every test appends to this session.
  void SetUp() override {
    StoreTest::SetUp();
    project_ = AddProject("p");
    session_ = AddSession(project_);
  }
  // Reads from position 0 with a single call, so it returns at most kMaxEventPage events. A failed
  // read is recorded as a test failure and gives an empty vector, which lets the calling test go
  // on.
  std::vector<SessionEvent> All(const std::string& session_id) {
    auto r = store_->ListEvents(ctx_, session_id, 0, kMaxEventPage);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<SessionEvent>{};
  }
  Project project_;
  Session session_;
};

// Raw payloads must come back byte for byte, while values passed through Of are serialised by the
// store. Each case is checked on the returned event and again on the listed one, since the two
// could differ.
TEST_F(EventsTest, PayloadForms) {
  // The keys go in as b, a, c and are expected back as a, b, c, also inside the nested object. The
  // three bytes in the value of a are U+2028 in UTF-8, expected as an escape just like the angle
  // brackets and the ampersand.
  boost::json::object obj;
  obj["b"] = 1;
  obj["a"] = "<x>&\xe2\x80\xa8";
  obj["c"] = boost::json::object{{"z", 1}, {"y", 2}};
  struct Case {
    EventPayload payload;
    std::string stored;
  };
  const Case cases[] = {
      {EventPayload(), "{}"},
      {EventPayload::Raw(""), "{}"},
      {EventPayload::Raw("  [1, 2] \n"), "  [1, 2] \n"},  // verbatim, blanks kept
      {EventPayload::Raw("true"), "true"},
      {EventPayload::Raw(R"("\u003c")"), R"("\u003c")"},
      {EventPayload::Raw(R"({"b":1,"a":2})"), R"({"b":1,"a":2})"},  // raw keeps key order
      {EventPayload::Of(obj), R"({"a":"\u003cx\u003e\u0026\u2028","b":1,"c":{"y":2,"z":1}})"},
      {EventPayload::Of(boost::json::value("s")), R"("s")"},
  };
  for (const auto& c : cases) {
    auto ev = store_->AppendEvent(ctx_, session_.ID, "message", c.payload);
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(ev->PayloadJSON, c.stored);
    EXPECT_EQ(All(session_.ID).back().PayloadJSON, c.stored);
  }
}

TEST_F(EventsTest, RefusalsWriteNothing) {
  // The two quotes count toward the limit: 262142 letters plus 2 quotes give exactly 262144 bytes,
  // the largest payload accepted, and one more letter gives 262145.
  std::string big_ok = "\"" + std::string(kMaxPayloadBytes - 2, 'x') + "\"";
  std::string big_bad = "\"" + std::string(kMaxPayloadBytes - 1, 'x') + "\"";
  ASSERT_EQ(big_ok.size(), 262144u);
  ASSERT_EQ(big_bad.size(), 262145u);
  struct Case {
    std::string session;
    std::string kind;
    std::string raw;
    std::string detail;
  };
  const Case cases[] = {
      {"", "message", "{}", "session_id and kind required"},
      {session_.ID, " \t", "{}", "session_id and kind required"},
      {session_.ID, "message", "not json", "invalid json payload"},
      {session_.ID, "message", "{", "invalid json payload"},
      {session_.ID, "message", "   ", "invalid json payload"},
      {session_.ID, "message", "{} {}", "invalid json payload"},
      {session_.ID, "message", big_bad, "payload too large"},
      {session_.ID, "message", big_bad.substr(1), "invalid json payload"},  // validity first
  };
  // The refused calls run before the accepted one, so the empty listing after the loop shows that
  // none of them left a row.
  for (const auto& c : cases) {
    auto ev = store_->AppendEvent(ctx_, c.session, c.kind, EventPayload::Raw(c.raw));
    ASSERT_FALSE(ev) << c.detail;
    EXPECT_EQ(ev.error().message(), "nodestore: invalid argument: " + c.detail);
  }
  EXPECT_TRUE(All(session_.ID).empty());
  // The same kind that passes here is given with blanks around it and must be stored trimmed. The
  // payload sits exactly on the limit.
  auto ok = store_->AppendEvent(ctx_, session_.ID, " message ", EventPayload::Raw(big_ok));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Kind, "message");
  EXPECT_EQ(All(session_.ID).at(0).PayloadJSON.size(), 262144u);
}

// AppendEvent reports an unknown session through the database's foreign key, so the caller sees a
// constraint error rather than a not-found one. Listing the same id is no error and gives an empty
// result.
TEST_F(EventsTest, UnknownSessionFailsOnForeignKey) {
  auto ev = store_->AppendEvent(ctx_, "ses_missing", "message", {});
  ASSERT_FALSE(ev);
  EXPECT_TRUE(Is(ev.error(), kConstraint));
  EXPECT_EQ(ev.error().message(), "nodestore: constraint failed: FOREIGN KEY constraint failed");
  EXPECT_TRUE(All("ses_missing").empty());
}

TEST_F(EventsTest, AppendTouchesSession) {
  auto ev = store_->AppendEvent(ctx_, session_.ID, "message", {});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SessionID, session_.ID);
  EXPECT_GT(ev->Seq, 0);
  // The session's time must equal the event's own time exactly, which a second clock reading for
  // the session would not ensure.
  EXPECT_EQ(store_->GetSession(ctx_, session_.ID)->UpdatedAt, ev->CreatedAt);
}

// With 501 appends only the first event, i = 0, has to go, so the oldest one kept is seqs[1] with
// payload i = 1. The three events of the other session show that the limit is counted per session
// and not over the whole table.
TEST_F(EventsTest, RetentionKeepsNewest500PerSession) {
  Session other = AddSession(project_);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->AppendEvent(ctx_, other.ID, "o", {}));
  std::vector<int64_t> seqs;
  for (int i = 0; i < 501; ++i) {
    auto ev = store_->AppendEvent(ctx_, session_.ID, "m",
                                  EventPayload::Raw("{\"i\":" + std::to_string(i) + "}"));
    ASSERT_TRUE(ev);
    seqs.push_back(ev->Seq);
  }
  auto kept = All(session_.ID);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front().Seq, seqs[1]);
  EXPECT_EQ(kept.front().PayloadJSON, "{\"i\":1}");
  EXPECT_EQ(kept.back().Seq, seqs.back());
  EXPECT_EQ(All(other.ID).size(), 3u);

  // A reader whose position lies before the oldest retained event gets the
  // retained ones.
  auto page = store_->ListEvents(ctx_, session_.ID, seqs[0] - 1, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 10u);
  EXPECT_EQ(page->front().Seq, seqs[1]);
}

// The removed project held the highest number handed out so far. Numbering that went on from the
// largest remaining row could give that number out again, and a reader's saved position would then
// hide a new event.
TEST_F(EventsTest, SequenceNumbersAreNeverReused) {
  auto a = store_->AppendEvent(ctx_, session_.ID, "m", {});
  ASSERT_TRUE(a);
  ASSERT_TRUE(store_->RemoveProject(ctx_, project_.ID));
  Project p = AddProject("again");
  Session s = AddSession(p);
  auto b = store_->AppendEvent(ctx_, s.ID, "m", {});
  ASSERT_TRUE(b);
  EXPECT_GT(b->Seq, a->Seq);
}

// Among any 70 consecutive numbers there are at least two multiples of 32, so the loop meets the
// checkpoint more than once. The checked flag makes the test fail if no such number ever came up.
TEST_F(EventsTest, CheckpointTruncatesTheLogOnMultiplesOf32) {
  Session other = AddSession(project_);
  std::string wal = store_->DBPath() + "-wal";
  bool checked = false;
  for (int i = 0; i < 70; ++i) {
    // Alternate sessions: the rule is about the node-wide sequence number.
    const std::string& sid = i % 2 == 0 ? session_.ID : other.ID;
    auto ev = store_->AppendEvent(ctx_, sid, "m", {});
    ASSERT_TRUE(ev);
    // A log file that does not exist counts as empty, since file_size would throw for a missing
    // path.
    auto size = fs::exists(wal) ? fs::file_size(wal) : 0;
    // Waiting here before the next append also matters for the other branch: a checkpoint
    // finishing late could empty the log just when the next round expects it to hold data.
    if (ev->Seq % 32 == 0) {
      // The checkpoint runs beside the appends: the log is emptied soon
      // after, without another append.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           size != 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        size = fs::exists(wal) ? fs::file_size(wal) : 0;
      }
      EXPECT_EQ(size, 0u) << "seq " << ev->Seq;
      checked = true;
    } else {
      // Between checkpoints the log must hold data, which shows that it is not emptied after every
      // append.
      EXPECT_GT(size, 0u) << "seq " << ev->Seq;
    }
  }
  EXPECT_TRUE(checked);
}

// The newest 500 of the given seqs, in order.
std::vector<int64_t> Newest500(std::vector<int64_t> seqs) {
  // Threads record their numbers in the order they get the mutex, not in the order of the numbers,
  // so sorting has to come before the cut.
  std::sort(seqs.begin(), seqs.end());
  // With 501 numbers this drops the first one; with 500 or fewer nothing is removed, and the guard
  // keeps end() - 500 from pointing before the beginning.
  if (seqs.size() > 500) seqs.erase(seqs.begin(), seqs.end() - 500);
  return seqs;
}

// Keeps the order of the listing, so comparing the result with a sorted vector checks the order of
// the events as well as which ones are there.
std::vector<int64_t> SeqsOf(const std::vector<SessionEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.Seq);
  return out;
}

TEST_F(EventsTest, RetentionStaysExactWhateverElseWrites) {
  // Every append leaves exactly the newest 500 events of its session, while
  // another connection adds and deletes events and the store's own other
  // writes touch the session between appends.
  Session other = AddSession(project_);
  // This second connection bypasses the store, so nothing the store remembers about a session's
  // event count can include its changes. The busy timeout lets it wait when the store is writing.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_->DBPath().c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  auto outside = [&](const std::string& sql_text) {
    ASSERT_EQ(sqlite3_exec(db, sql_text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
  };
  std::map<std::string, std::vector<int64_t>> stored;  // every seq not deleted
  for (int i = 0; i < 1400; ++i) {
    // Every third append goes to the other session: 466 of the 1400, which stays under the limit.
    // The remaining 934 go to session_, which crosses it and is also the one changed from outside.
    const Session& s = i % 3 == 2 ? other : session_;
    auto ev = store_->AppendEvent(ctx_, s.ID, "m", {});
    ASSERT_TRUE(ev) << ev.error().message();
    stored[s.ID].push_back(ev->Seq);
    // The model is cut right after the append because that is when the store prunes. Rows added
    // from outside later in the round may leave it above 500 until the next append to that
    // session.
    stored[s.ID] = Newest500(stored[s.ID]);
    ASSERT_EQ(SeqsOf(All(s.ID)), stored[s.ID]) << "append " << i;
    EXPECT_EQ(store_->GetSession(ctx_, s.ID)->UpdatedAt, ev->CreatedAt) << "append " << i;
    if (i % 97 == 50) {
      // Rows another connection adds count toward the limit at the next append.
      for (int k = 0; k < 3; ++k) {
        outside("INSERT INTO session_events (session_id, kind, payload_json, created_at) "
                "VALUES ('" + session_.ID + "', 'x', '{}', 1)");
        // The last insert rowid belongs to this connection, so appends made by the store cannot
        // change it. It serves as the seq of the row just added.
        stored[session_.ID].push_back(sqlite3_last_insert_rowid(db));
      }
    }
    if (i % 131 == 70) {
      // Rows another connection deletes leave room: the next append keeps them all.
      outside("DELETE FROM session_events WHERE seq IN (SELECT seq FROM session_events WHERE "
              "session_id = '" + session_.ID + "' ORDER BY seq LIMIT 2)");
      auto& v = stored[session_.ID];
      // The vector is in ascending order, so its first two entries are the rows the DELETE picks
      // with ORDER BY seq LIMIT 2. The min covers a session with fewer than two rows.
      v.erase(v.begin(), v.begin() + std::min<std::size_t>(2, v.size()));
    }
    if (i % 89 == 30) {
      // The store's own writes: the session's time moves and comes back
      // with the next event.
      ASSERT_TRUE(store_->UpdateSessionStatus(ctx_, s.ID, "running"));
      ASSERT_TRUE(store_->AddSessionCost(ctx_, session_.ID, 1));
    }
  }
  sqlite3_close(db);
  // The last outside insert happens at i = 1311 and session_ is appended to after that, so the
  // model and the table have both been cut back to the limit by now.
  EXPECT_EQ(SeqsOf(All(session_.ID)), stored[session_.ID]);
  EXPECT_EQ(SeqsOf(All(other.ID)), stored[other.ID]);
}

// Four threads write to each session, 4 x 150 = 600 appends, so each passes the limit by 100 while
// others are appending to it.
TEST_F(EventsTest, RetentionStaysExactWhenAppendsShareCommits) {
  // Many callers at once over the limit: appends of one session share
  // commits, and after every append its log holds at most 500, in the end
  // exactly the newest 500.
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  Session other = AddSession(project_);
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> seqs;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = base::Context::Background();
      const std::string& sid = t % 2 == 0 ? session_.ID : other.ID;
      for (int i = 0; i < kEach; ++i) {
        auto ev = store_->AppendEvent(ctx, sid, "m", {});
        auto l = store_->ListEvents(ctx, sid, 0, kMaxEventPage);
        // The mutex is taken only after both store calls. Holding it around them would run the
        // appends one at a time and no commits could be shared.
        std::lock_guard lk(mu);
        if (!ev || !l) {
          errors.push_back(!ev ? ev.error().message() : l.error().message());
          continue;
        }
        seqs[sid].push_back(ev->Seq);
        // The listing may already contain appends of other threads, so only the upper bound can be
        // checked here. The exact content is compared after the join.
        if (l->size() > 500) errors.push_back("over the limit: " + std::to_string(l->size()));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(SeqsOf(All(session_.ID)), Newest500(seqs[session_.ID]));
  EXPECT_EQ(SeqsOf(All(other.ID)), Newest500(seqs[other.ID]));
}

TEST_F(EventsTest, ListEventsLimitsAndPaging) {
  // Rows written by another connection are not pruned: 2100 of them show the
  // page cap.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_->DBPath().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    // One transaction around the 2100 inserts saves a commit for each row and makes them visible
    // to the store together.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_prepare_v2(db,
                       "INSERT INTO session_events (session_id, kind, payload_json, created_at) "
                       "VALUES (?1, 'm', '{}', 1)",
                       -1, &st, nullptr);
    for (int i = 0; i < 2100; ++i) {
      // SQLITE_STATIC means SQLite keeps the pointer without copying the text, which works because
      // session_ outlives the statement.
      sqlite3_bind_text(st, 1, session_.ID.c_str(), -1, SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  struct Case {
    int64_t after;
    int limit;
    std::size_t want;
  };
  // A limit of 0 or below means the default of 500, a limit above 2000 is lowered to 2000, and a
  // negative position counts as the start. With 2100 rows stored, each of these bounds shows in
  // the size of the result.
  const Case cases[] = {
      {0, 0, 500}, {0, -3, 500}, {-5, 10, 10}, {0, 5000, 2000}, {0, 2000, 2000}, {0, 1, 1},
  };
  for (const auto& c : cases) {
    auto r = store_->ListEvents(ctx_, session_.ID, c.after, c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.want) << c.after << " " << c.limit;
  }
  EXPECT_EQ(store_->ListEvents(ctx_, session_.ID, -5, 7)->front().Seq,
            store_->ListEvents(ctx_, session_.ID, 0, 7)->front().Seq);
  // Paging by the last seen seq visits every event once, in order.
  std::vector<int64_t> seen;
  int64_t after = 0;
  // Pages of 300 cover the 2100 events in seven reads, and the eighth comes back empty and ends
  // the loop. Each read starts after the last seq seen, so that event is not repeated.
  for (;;) {
    auto r = store_->ListEvents(ctx_, session_.ID, after, 300);
    ASSERT_TRUE(r);
    if (r->empty()) break;
    for (const auto& e : *r) seen.push_back(e.Seq);
    after = r->back().Seq;
  }
  ASSERT_EQ(seen.size(), 2100u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The numbers are known to be sorted at this point, so equal ones would stand side by side and
  // adjacent_find would see them.
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end());

  // The next append prunes the session back to 500.
  ASSERT_TRUE(store_->AppendEvent(ctx_, session_.ID, "m", {}));
  EXPECT_EQ(All(session_.ID).size(), 500u);

  // An id that names no session is an ordinary empty result, while a blank id is refused as an
  // invalid argument.
  EXPECT_TRUE(store_->ListEvents(ctx_, "ses_unknown", 0, 0)->empty());
  auto blank = store_->ListEvents(ctx_, "  ", 0, 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "nodestore: invalid argument: session_id required");
}

TEST_F(EventsTest, CancelledContextWritesNothing) {
  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto ev = store_->AppendEvent(cancelled, session_.ID, "m", {});
  ASSERT_FALSE(ev);
  EXPECT_TRUE(IsExactly(ev.error(), kCanceled));
  // A timeout of -1 ms has already run out when the append starts, so the deadline case needs no
  // sleeping. It must be told apart from the cancelled one.
  auto expired = base::Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  auto ev2 = store_->AppendEvent(expired, session_.ID, "m", {});
  ASSERT_FALSE(ev2);
  EXPECT_TRUE(IsExactly(ev2.error(), kDeadlineExceeded));
  EXPECT_TRUE(All(session_.ID).empty());
}

// Every thread writes to a session of its own and to a shared one. The shared session gets 8 x 60
// = 480 events, below the limit of 500, so no append may be missing from the final listing.
TEST_F(EventsTest, ConcurrentAppendsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  std::vector<Session> own;
  for (int i = 0; i < kThreads; ++i) own.push_back(AddSession(project_));
  std::mutex mu;
  std::vector<int64_t> shared_seqs;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = base::Context::Background();
      for (int i = 0; i < kEach; ++i) {
        auto a = store_->AppendEvent(ctx, own[t].ID, "m", {});
        auto b = store_->AppendEvent(ctx, session_.ID, "m", {});
        auto l = store_->ListEvents(ctx, own[t].ID, 0, 0);
        std::lock_guard lk(mu);
        if (!a) errors.push_back(a.error().message());
        if (!b) errors.push_back(b.error().message());
        if (!l) errors.push_back(l.error().message());
        if (b) shared_seqs.push_back(b->Seq);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(errors.empty()) << errors.front();
  for (const auto& s : own) EXPECT_EQ(All(s.ID).size(), static_cast<std::size_t>(kEach));
  auto shared = All(session_.ID);
  ASSERT_EQ(shared.size(), 480u);
  std::sort(shared_seqs.begin(), shared_seqs.end());
  std::vector<int64_t> listed;
  for (const auto& e : shared) listed.push_back(e.Seq);
  // Equality with the sorted returned numbers proves that each returned event was stored once and
  // that the listing is in order.
  EXPECT_EQ(listed, shared_seqs);
}

TEST_F(EventsTest, ConcurrentAppendsKeepTheirOwnOutcome) {
  // Appends that wait together may share a commit; one refused append must
  // not take the others down.
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = base::Context::Background();
      for (int i = 0; i < kEach; ++i) {
        // Threads with even and odd t take opposite turns in the same round, so valid and refused
        // appends are likely to wait together. Of the 320 calls exactly half are valid.
        bool good = (i + t) % 2 == 0;
        auto ev = store_->AppendEvent(ctx, good ? session_.ID : "ses_missing", "m", {});
        if (ev && good) {
          ++ok;
        } else if (!ev && !good && Is(ev.error(), kConstraint)) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach / 2);
  EXPECT_EQ(refused.load(), kThreads * kEach / 2);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(All(session_.ID).size(), static_cast<std::size_t>(kThreads * kEach / 2));
}

// The 100 threads are spread over four sessions, 25 x 3 = 75 events each, so pruning cannot lower
// the total of 300.
TEST_F(EventsTest, MoreWritersThanOneCommitTakes) {
  // More appends wait than one commit takes: every one is still written and
  // every caller returns.
  constexpr int kThreads = 100;
  constexpr int kEach = 3;
  std::atomic<int> ok{0};
  std::vector<Session> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(AddSession(project_));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (store_->AppendEvent(base::Context::Background(), sessions[t % 4].ID, "m", {})) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  std::size_t total = 0;
  for (const auto& s : sessions) total += All(s.ID).size();
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(EventsTest, WaitingAppendsCanBeCancelled) {
  // Another process holds the write lock, so the store's writer waits in
  // SQLite's busy handler while more appends queue behind it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store_->DBPath().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for the first write of the
  // transaction.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto first = std::async(std::launch::async, [&] {
    return store_->AppendEvent(base::Context::Background(), session_.ID, "first", {});
  });
  // The pause gives the first append time to reach the lock, so that the waiters started below
  // queue behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  constexpr int kWaiters = 6;
  std::vector<base::Context> ctxs;
  std::vector<std::future<base::Result<SessionEvent>>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    ctxs.push_back(base::Context::Background().WithCancel());
    // The context is copied into the lambda because ctxs may move its elements when it grows. A
    // reference to back() could dangle while the append is still running.
    waiters.push_back(std::async(std::launch::async, [&, c = ctxs.back()] {
      return store_->AppendEvent(c, session_.ID, "waiter", {});
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Cancels waiters 0, 2 and 4 while the lock is still held; 1, 3 and 5 must succeed once it is
  // released.
  for (int i = 0; i < kWaiters; i += 2) ctxs[i].Cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  ASSERT_TRUE(first.get());
  // Starts at 1 for the first append. A cancelled waiter may still have been stored if its
  // cancellation came too late, so the even ones may end either way and only those that returned
  // an event are counted.
  std::size_t stored = 1;
  for (int i = 0; i < kWaiters; ++i) {
    auto r = waiters[i].get();
    if (i % 2 == 1) {
      ASSERT_TRUE(r) << r.error().message();
    } else if (!r) {
      EXPECT_TRUE(IsExactly(r.error(), kCanceled)) << r.error().message();
      continue;
    }
    ++stored;
  }
  EXPECT_EQ(All(session_.ID).size(), stored);
}

TEST_F(EventsTest, AppendHeldOutByAnotherWriterFailsAfterTheBusyTime) {
  // The busy time is 5 s of clock time; counting sleeps of 100 us instead
  // waited 8-13 s, since every sleep lasts longer than asked.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store_->DBPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  auto r = store_->AppendEvent(base::Context::Background(), session_.ID, "held", {});
  // The time is taken before the other connection commits, so only the wait inside AppendEvent is
  // measured.
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_FALSE(r);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(7500));
  // Once the other writer is done, appends go through again.
  EXPECT_TRUE(store_->AppendEvent(base::Context::Background(), session_.ID, "after", {}));
}

TEST_F(EventsTest, ManyReadersSeeEveryReturnedAppendAndNeverGoBack) {
  // Appenders store events in order while many more readers than the store
  // has read connections list them; every reader checks what it sees.
  constexpr int kAppenders = 3;
  constexpr int kEach = 150;
  constexpr int kReaders = 24;
  std::vector<Session> own;
  for (int i = 0; i < kAppenders; ++i) own.push_back(AddSession(project_));
  std::atomic<bool> stop{false};
  // The zero start values mean that a reader expects nothing until the first append to its session
  // has returned.
  std::atomic<int64_t> last_returned[kAppenders] = {};
  std::mutex mu;
  std::vector<std::string> faults;
  auto fault = [&](std::string f) {
    std::lock_guard lk(mu);
    faults.push_back(std::move(f));
  };
  std::vector<std::thread> readers;
  std::atomic<int64_t> reads{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      // The 24 readers are spread evenly, eight for each appender's session.
      const int a = r % kAppenders;
      int64_t seen_max = 0;
      while (!stop.load()) {
        // Anything returned before the read began must be in it.
        const int64_t must_see = last_returned[a].load();
        auto l = store_->ListEvents(ctx_, own[a].ID, 0, kMaxEventPage);
        if (!l) return fault(l.error().message());
        ++reads;
        int64_t prev = 0;
        for (const auto& e : *l) {
          if (e.Seq <= prev) return fault("listed out of order");
          prev = e.Seq;
        }
        if (prev < must_see) return fault("a returned append is missing from a later read");
        // Each reader remembers the highest seq it has seen, so a read served from an older state
        // than the one before it is caught.
        if (prev < seen_max) return fault("a later read saw less");
        seen_max = prev;
        // Six of the readers also list sessions, which mixes a second kind of read into the load.
        if (r % 4 == 0) {
          auto ss = store_->ListSessions(ctx_, project_.ID);
          if (!ss) return fault(ss.error().message());
        }
      }
    });
  }
  std::vector<std::thread> appenders;
  for (int a = 0; a < kAppenders; ++a) {
    appenders.emplace_back([&, a] {
      int64_t prev = 0;
      for (int i = 0; i < kEach; ++i) {
        auto ev = store_->AppendEvent(ctx_, own[a].ID, "m", {});
        if (!ev) return fault(ev.error().message());
        // One caller's events are numbered in the order it stored them.
        if (ev->Seq <= prev) return fault("sequence numbers out of insert order");
        prev = ev->Seq;
        // Published only after AppendEvent has returned, because that is the moment from which
        // every new read must contain the event.
        last_returned[a].store(ev->Seq);
      }
    });
  }
  for (auto& t : appenders) t.join();
  // Readers run until the last append is done; stopping them earlier would leave the final appends
  // unobserved.
  stop.store(true);
  for (auto& t : readers) t.join();
  ASSERT_TRUE(faults.empty()) << faults.front();
  EXPECT_GT(reads.load(), kReaders);
  for (int a = 0; a < kAppenders; ++a) {
    auto all = All(own[a].ID);
    // With 150 events per session nothing is pruned, so the full count must be there and the last
    // entry must be the last one returned.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kEach));
    EXPECT_EQ(all.back().Seq, last_returned[a].load());
  }
}

}  // namespace
}  // namespace orv::nodestore
