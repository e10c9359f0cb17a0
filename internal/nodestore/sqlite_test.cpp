// The SQLite layer: binding, statement reuse, transactions and cancellation.

#include "internal/nodestore/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/nodestore/testutil.h"

namespace orv::nodestore::sql {
namespace {

using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Database::Open(db_, tmp_.Sub("t.db")));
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
  const std::string with_nul("a\0b", 3);
  {
    auto st = h->Prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    st->Bind(1, with_nul).Bind(2, int64_t{-7});
    ASSERT_TRUE(st->Run());
  }
  {
    auto st = h->Prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    st->Bind(1, std::string_view()).Bind(2, int64_t{1});
    ASSERT_TRUE(st->Run());
  }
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
    auto inner = h->Prepare("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->Step().value());
    EXPECT_EQ(inner->Text(0), "a");
  }
  ASSERT_TRUE(outer->Step().value());
  EXPECT_EQ(outer->Text(0), "b");
}

TEST_F(SqliteTest, ErrorsCarryIdentity) {
  auto h = db_.Acquire(ctx_);
  ASSERT_TRUE(h);
  auto bad = h->Prepare("SELEC nonsense");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrDatabase));
  ASSERT_TRUE(h->ExecBatch("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(h->ExecBatch("INSERT INTO u VALUES ('x')"));
  auto st = h->Prepare("INSERT INTO u VALUES (?1)");
  ASSERT_TRUE(st);
  st->Bind(1, "x");
  auto dup = st->Run();
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrConstraint));
  EXPECT_EQ(dup.error().message(), "nodestore: constraint failed: UNIQUE constraint failed: u.k");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto h = db_.Acquire(ctx_);
  ASSERT_TRUE(h);
  {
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
  auto r = st->Step();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(SqliteTest, DeadlineEndsARunningStatement) {
  auto ctx = base::Context::Background().WithTimeout(50ms);
  auto h = db_.Acquire(ctx);
  ASSERT_TRUE(h);
  auto st = h->Prepare(kSlowQuery);
  ASSERT_TRUE(st);
  auto r = st->Step();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), ErrDeadlineExceeded)) << r.error().message();
}

TEST_F(SqliteTest, InterruptedWriteInTransactionRollsBack) {
  auto ctx = base::Context::Background().WithTimeout(50ms);
  {
    auto h = db_.Acquire(ctx);
    ASSERT_TRUE(h);
    auto tx = h->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(h->ExecBatch("INSERT INTO t VALUES ('first', 1)"));
    auto st = h->Prepare(
        "INSERT INTO t SELECT 'slow', x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
        "SELECT x + 1 FROM c WHERE x < 2000000000) SELECT x FROM c)");
    ASSERT_TRUE(st);
    auto r = st->Run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsExactly(r.error(), ErrDeadlineExceeded));
  }
  auto h = db_.Acquire(ctx_);
  ASSERT_TRUE(h);
  auto st = h->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st->Step().value());
  EXPECT_EQ(st->Int(0), 0);
}

TEST_F(SqliteTest, WaitersAreServedInTurnAndGiveUpWithTheirContext) {
  auto holder = db_.Acquire(ctx_);
  ASSERT_TRUE(holder);

  // A waiter with a deadline gives up with it.
  auto timed = base::Context::Background().WithTimeout(60ms);
  auto r = db_.Acquire(timed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), ErrDeadlineExceeded));

  // A waiter cancelled from elsewhere gives up with ErrCanceled.
  auto cancellable = base::Context::Background().WithCancel();
  auto waiting = std::async(std::launch::async, [&] { return db_.Acquire(cancellable).has_value(); });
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
  EXPECT_TRUE(IsExactly(r.error(), ErrClosed));
  EXPECT_TRUE(db_.Close());
}

}  // namespace
}  // namespace orv::nodestore::sql
