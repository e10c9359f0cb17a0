// The SQLite layer: binding, statement reuse, transactions and cancellation.

#include "internal/nodestore/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "internal/nodestore/testutil.h"

namespace orv::nodestore::sql {
namespace {

using namespace std::chrono_literals;

// Fixture with an empty table t and only the writer connection open, so until OpenHelpers runs
// every handle comes from a pool of one. Members are destroyed in reverse order: db_ closes its
// connections before tmp_ goes, so keep tmp_ declared first.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Database::Open(db_, tmp_.Sub("t.db")));
    // Must be given back by the end of SetUp: with a single writer connection, a handle kept here
    // would leave the test's own Acquire waiting.
    auto h = db_.Acquire(ctx_);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->ExecBatch("CREATE TABLE t (k TEXT, v INTEGER)"));
  }
  testing::TempDir tmp_;
  Database db_;
  base::Context ctx_ = base::Context::Background();
};

// A statement that runs for a long time unless interrupted.
constexpr const char* kSlowQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
    "SELECT count(*) FROM c";

TEST_F(SqliteTest, TextKeepsEmbeddedNulAndEmptyIsNotNull) {
  auto h = db_.Acquire(ctx_);
  ASSERT_TRUE(h);
  // The explicit length keeps all three bytes; built from the literal alone, the string would stop
  // at the NUL and hold just "a".
  const std::string with_nul("a\0b", 3);
  {
    auto st = h->Prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    st->Bind(1, with_nul).Bind(2, int64_t{-7});
    ASSERT_TRUE(st->Run());
  }
  {
    // The first borrower has gone out of scope, so this text finds its cache entry free and gets
    // the same prepared statement back, reset and with its bindings cleared.
    auto st = h->Prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    // A default string_view has a null data(), which SQLite would bind as NULL. Bind substitutes a
    // pointer to an empty literal, and the IsNull check below tells the two apart.
    st->Bind(1, std::string_view()).Bind(2, int64_t{1});
    ASSERT_TRUE(st->Run());
  }
  // Sorting by v puts the row with -7 ahead of the row with 1, which fixes the order of the
  // checks.
  auto st = h->Prepare("SELECT k, v FROM t ORDER BY v");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Step().value());
  EXPECT_EQ(st->Text(0), with_nul);
  EXPECT_EQ(st->Int(1), -7);
  ASSERT_TRUE(st->Step().value());
  EXPECT_FALSE(st->IsNull(0));
  EXPECT_EQ(st->Text(0), "");
  EXPECT_FALSE(st->Step().value());
}

TEST_F(SqliteTest, SameTextBorrowedTwiceGivesTwoStatements) {
  auto h = db_.Acquire(ctx_);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->ExecBatch("INSERT INTO t VALUES ('a', 1), ('b', 2)"));
  auto outer = h->Prepare("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->Step().value());
  {
    // The cache entry is still in use by outer, so this one is compiled separately, stays out of
    // the cache and is finalised at the end of the block.
    auto inner = h->Prepare("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->Step().value());
    EXPECT_EQ(inner->Text(0), "a");
  }
  // Outer goes on from "a" to "b", which shows that it has a cursor of its own. With a shared
  // statement, inner's destructor would have reset it and this step would start again at "a".
  ASSERT_TRUE(outer->Step().value());
  EXPECT_EQ(outer->Text(0), "b");
}

TEST_F(SqliteTest, ErrorsCarryIdentity) {
  auto h = db_.Acquire(ctx_);
  ASSERT_TRUE(h);
  // The syntax error surfaces in Prepare, before anything is stepped, and no cache entry is made
  // for the text.
  auto bad = h->Prepare("SELEC nonsense");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kDatabase));
  ASSERT_TRUE(h->ExecBatch("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(h->ExecBatch("INSERT INTO u VALUES ('x')"));
  auto st = h->Prepare("INSERT INTO u VALUES (?1)");
  ASSERT_TRUE(st);
  st->Bind(1, "x");
  auto dup = st->Run();
  ASSERT_FALSE(dup);
  // Extended result codes are on, so the step returns 1555 for a duplicate primary key; ErrorFor
  // masks it with 0xff to get 19, SQLITE_CONSTRAINT, and picks kConstraint over kDatabase.
  EXPECT_TRUE(Is(dup.error(), kConstraint));
  EXPECT_EQ(dup.error().message(), "nodestore: constraint failed: UNIQUE constraint failed: u.k");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto h = db_.Acquire(ctx_);
  ASSERT_TRUE(h);
  {
    // Leaves the block without Commit, so its destructor rolls back. SQLite does not nest
    // transactions: the second Begin below would fail if this one were still open.
    auto tx = h->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(h->ExecBatch("INSERT INTO t VALUES ('gone', 1)"));
  }
  {
    auto tx = h->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(h->ExecBatch("INSERT INTO t VALUES ('kept', 2)"));
    ASSERT_TRUE(tx->Commit());
  }
  // Joins all keys into one string, so a row that survived the rollback would show up beside
  // "kept".
  auto st = h->Prepare("SELECT group_concat(k) FROM t");
  ASSERT_TRUE(st->Step().value());
  EXPECT_EQ(st->Text(0), "kept");
}

TEST_F(SqliteTest, CancellingEndsARunningStatement) {
  auto ctx = base::Context::Background().WithCancel();
  auto h = db_.Acquire(ctx);
  ASSERT_TRUE(h);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = h->Prepare(kSlowQuery);
  ASSERT_TRUE(st);
  // Blocks inside sqlite3_step until the progress handler, run every 1000 virtual-machine steps,
  // finds the context done and returns 1. SQLite then reports SQLITE_INTERRUPT, which ErrorFor
  // turns into the context's own error.
  auto r = st->Step();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), kCanceled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(SqliteTest, DeadlineEndsARunningStatement) {
  auto ctx = base::Context::Background().WithTimeout(50ms);
  auto h = db_.Acquire(ctx);
  ASSERT_TRUE(h);
  auto st = h->Prepare(kSlowQuery);
  ASSERT_TRUE(st);
  // No other thread signals here: the progress handler's own look at the context notices that the
  // 50 ms have passed.
  auto r = st->Step();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), kDeadlineExceeded)) << r.error().message();
}

TEST_F(SqliteTest, InterruptedWriteInTransactionRollsBack) {
  auto ctx = base::Context::Background().WithTimeout(50ms);
  {
    auto h = db_.Acquire(ctx);
    ASSERT_TRUE(h);
    auto tx = h->Begin();
    ASSERT_TRUE(tx);
    // This row makes the extent of the rollback visible: undoing just the interrupted statement
    // would leave a count of 1, undoing the whole transaction leaves 0.
    ASSERT_TRUE(h->ExecBatch("INSERT INTO t VALUES ('first', 1)"));
    auto st = h->Prepare(
        "INSERT INTO t SELECT 'slow', x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
        "SELECT x + 1 FROM c WHERE x < 2000000000) SELECT x FROM c)");
    ASSERT_TRUE(st);
    // SQLite rolls back the whole explicit transaction when a write in it is interrupted. The
    // destructor of tx then finds autocommit on again and sends no second ROLLBACK.
    auto r = st->Run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsExactly(r.error(), kDeadlineExceeded));
  }
  // Needs ctx_, since Acquire refuses the expired context at once, and needs the block above
  // closed, since its handle held the writer.
  auto h = db_.Acquire(ctx_);
  ASSERT_TRUE(h);
  auto st = h->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st->Step().value());
  EXPECT_EQ(st->Int(0), 0);
}

TEST_F(SqliteTest, WaitersAreServedInTurnAndGiveUpWithTheirContext) {
  // Holds the one writer connection, so each Acquire below has to queue until it is given back.
  auto holder = db_.Acquire(ctx_);
  ASSERT_TRUE(holder);

  // A waiter with a deadline gives up with it.
  auto timed = base::Context::Background().WithTimeout(60ms);
  auto r = db_.Acquire(timed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), kDeadlineExceeded));

  // A waiter cancelled from elsewhere gives up with kCanceled.
  auto cancellable = base::Context::Background().WithCancel();
  auto waiting = std::async(std::launch::async, [&] { return db_.Acquire(cancellable).has_value(); });
  // Gives the thread time to queue. Should it be late, Acquire fails on the cancelled context at
  // once, so the result is the same.
  std::this_thread::sleep_for(30ms);
  cancellable.Cancel();
  EXPECT_FALSE(waiting.get());

  // A plain waiter gets the connection once it is given back.
  auto patient = std::async(std::launch::async, [&] {
    auto h = db_.Acquire(base::Context::Background());
    return h.has_value();
  });
  std::this_thread::sleep_for(30ms);
  { auto released = std::move(*holder); }
  EXPECT_TRUE(patient.get());
}

TEST_F(SqliteTest, CloseFailsLaterCallers) {
  ASSERT_TRUE(db_.Close());
  auto r = db_.Acquire(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), kClosed));
  // A second Close finds both pools empty and nobody holding a connection, so it succeeds; the
  // destructor of db_ relies on the same when it closes once more.
  EXPECT_TRUE(db_.Close());
}

// A database with two readers and the checkpointer beside the writer.
class PoolTest : public SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    ASSERT_TRUE(db_.OpenHelpers(2, "PRAGMA journal_mode=WAL;PRAGMA busy_timeout=5000;"));
    auto h = db_.Acquire(ctx_);
    ASSERT_TRUE(h->ExecBatch("PRAGMA journal_mode=WAL; INSERT INTO t VALUES ('committed', 1)"));
  }
  // Uses EXPECT because ASSERT needs a function returning void. The statement is reset on return,
  // which ends its read, so a later count on the same reader can see newer commits.
  static int64_t CountRows(Handle& h) {
    auto st = h.Prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->Step().value());
    return st->Int(0);
  }
};

TEST_F(PoolTest, ReadsNeitherWaitForTheWriterNorWriteAndWritesNeverQueueBehindReads) {
  // The writer holds an open transaction with an uncommitted row.
  auto w = db_.Acquire(ctx_);
  ASSERT_TRUE(w);
  auto tx = w->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(w->ExecBatch("INSERT INTO t VALUES ('pending', 2)"));

  // Readers go ahead at once and see the last commit only.
  auto quick = base::Context::Background().WithTimeout(2s);
  auto r1 = db_.AcquireRead(quick);
  auto r2 = db_.AcquireRead(quick);
  ASSERT_TRUE(r1 && r2);
  // Counts the row from SetUp alone; 'pending' is still uncommitted on the writer.
  EXPECT_EQ(CountRows(*r1), 1);
  // A reader refuses to write.
  EXPECT_FALSE(r1->ExecBatch("INSERT INTO t VALUES ('sneaky', 3)"));

  // A third read waits for a reader, not for the writer; its deadline ends
  // the wait.
  auto r3 = db_.AcquireRead(base::Context::Background().WithTimeout(60ms));
  ASSERT_FALSE(r3);
  EXPECT_TRUE(IsExactly(r3.error(), kDeadlineExceeded));

  // With reads queued, the writer commits and is taken again at once.
  auto queued = std::async(std::launch::async, [&] {
    auto h = db_.AcquireRead(ctx_);
    return h ? CountRows(*h) : -1;
  });
  std::this_thread::sleep_for(30ms);
  // Commit has to come before the handle is moved away: tx keeps a pointer to w, whose connection
  // is null after the move. Once done, the destructor of tx no longer touches it.
  ASSERT_TRUE(tx->Commit());
  { auto released = std::move(*w); }
  auto w2 = db_.Acquire(quick);
  ASSERT_TRUE(w2);
  EXPECT_EQ(CountRows(*w2), 2);
  // The queued read gets the first reader given back and sees the commit.
  EXPECT_EQ(queued.wait_for(50ms), std::future_status::timeout);
  { auto released = std::move(*r1); }
  // Reads 2 on the connection r1 gave back, since r1's earlier count ended its snapshot; r2 is
  // still held.
  EXPECT_EQ(queued.get(), 2);
}

TEST_F(PoolTest, DeadlineEndsARunningStatementOnAReader) {
  auto ctx = base::Context::Background().WithTimeout(50ms);
  {
    auto r = db_.AcquireRead(ctx);
    ASSERT_TRUE(r);
    auto st = r->Prepare(kSlowQuery);
    ASSERT_TRUE(st);
    auto step = st->Step();
    ASSERT_FALSE(step);
    EXPECT_TRUE(IsExactly(step.error(), kDeadlineExceeded)) << step.error().message();
  }
  // The reader is usable again under a live context.
  auto r = db_.AcquireRead(ctx_);
  ASSERT_TRUE(r);
  // Free connections are taken from the back, where Release puts them, so this is the very reader
  // that was interrupted above.
  EXPECT_EQ(CountRows(*r), 1);
}

TEST_F(PoolTest, HandOffGoesToEachWaiterInTurnAndSkipsThoseThatLeft) {
  auto holder = db_.Acquire(ctx_);
  ASSERT_TRUE(holder);
  std::mutex mu;
  std::vector<int> order;
  auto leaving = base::Context::Background().WithCancel();
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 4; ++i) {
    const base::Context ctx = i == 1 ? leaving : ctx_;
    // Copies i and ctx, which do not outlive the loop pass; the rest is shared by reference. Each
    // thread records its number while holding the connection, so order lists the grants in
    // sequence.
    waiters.push_back(std::async(std::launch::async, [&, i, ctx] {
      auto h = db_.Acquire(ctx);
      if (!h) return false;
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      std::this_thread::sleep_for(5ms);
      return true;
    }));
    std::this_thread::sleep_for(30ms);  // queue in this order
  }
  leaving.Cancel();
  // Three polls of 20 ms, enough for waiter 1 to notice and leave the queue. If granted the
  // connection regardless, Acquire would see the finished context and pass it on.
  std::this_thread::sleep_for(60ms);
  { auto released = std::move(*holder); }
  EXPECT_TRUE(waiters[0].get());
  EXPECT_FALSE(waiters[1].get());
  EXPECT_TRUE(waiters[2].get());
  EXPECT_TRUE(waiters[3].get());
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
}

TEST_F(PoolTest, CheckpointRequestsCoalesceAndRunBesideTheWriter) {
  // Fill the log, then ask many times while holding the writer: the
  // checkpointer does not need the writer's handle to run.
  auto w = db_.Acquire(ctx_);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->ExecBatch("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                           "WHERE x < 2000) INSERT INTO t SELECT 'x', x FROM c"));
  const std::string wal = tmp_.Sub("t.db") + "-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  const uint64_t before = db_.CheckpointsDone();
  // With a checkpointer connection present, a request just sets the pending flag; the handle
  // passed in goes unused, so holding the writer does not matter.
  for (int i = 0; i < 50; ++i) db_.RequestCheckpoint(*w);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::file_size(wal) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  // The log reaches zero bytes before the run is counted, and a second, pending run may still
  // follow.
  std::this_thread::sleep_for(50ms);
  const uint64_t runs = db_.CheckpointsDone() - before;
  EXPECT_GE(runs, 1u);
  EXPECT_LE(runs, 2u);  // one pending at most, beside one running
  // The row from SetUp plus x from 1 to 2000.
  EXPECT_EQ(CountRows(*w), 2001);
}

TEST_F(PoolTest, CloseFailsWaitersAndJoinsTheCheckpointer) {
  auto w = db_.Acquire(ctx_);
  auto r1 = db_.AcquireRead(ctx_);
  auto r2 = db_.AcquireRead(ctx_);
  ASSERT_TRUE(w && r1 && r2);
  auto write_waiter = std::async(std::launch::async, [&] { return db_.Acquire(ctx_); });
  auto read_waiter = std::async(std::launch::async, [&] { return db_.AcquireRead(ctx_); });
  std::this_thread::sleep_for(30ms);
  db_.RequestCheckpoint(*w);
  // Needs a thread of its own: Close blocks until w, r1 and r2 are given back, which happens
  // further down on this one.
  auto closed = std::async(std::launch::async, [&] { return db_.Close(); });
  // Returns while all three handles are still held, because Close shuts both pools before it waits
  // for the holders; ctx_ is never cancelled, so the shutdown is what ends the wait.
  auto wr = write_waiter.get();
  auto rd = read_waiter.get();
  ASSERT_FALSE(wr);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(IsExactly(wr.error(), kClosed));
  EXPECT_TRUE(IsExactly(rd.error(), kClosed));
  // Close waits for the holders.
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  { auto a = std::move(*w), b = std::move(*r1), c = std::move(*r2); }
  EXPECT_TRUE(closed.get());
  EXPECT_FALSE(db_.open());
}

}  // namespace
}  // namespace orv::nodestore::sql
