// A thin RAII layer over the SQLite C API for the node store: one connection
// shared by many threads, handed out one holder at a time, with prepared
// statements cached per connection and cancellation of waiting and running
// statements through the holder's context.
//
// Private to the nodestore package.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/nodestore/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orv::nodestore {

namespace sql {

class Database;

// One prepared statement borrowed from the connection's cache. Destruction
// resets it and clears its bindings so the next borrower starts clean.
// Bound text is not copied: it must outlive the statement's execution.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Positional parameters count from 1.
  Stmt& Bind(int idx, int64_t v);
  Stmt& Bind(int idx, std::string_view v);
  Stmt& Bind(int idx, const std::string& v) { return Bind(idx, std::string_view(v)); }
  Stmt& Bind(int idx, const char* v) { return Bind(idx, std::string_view(v)); }
  Stmt& Bind(int idx, std::string&& v) = delete;  // would dangle

  // Steps once: true when a row is ready, false when done.
  base::Result<bool> Step();
  // Steps to the end, ignoring rows.
  base::Result<> Run();

  int64_t Int(int col) const;
  // Text of a column, embedded NULs kept.
  std::string Text(int col) const;
  std::string_view TextView(int col) const;  // valid until the next Step
  bool IsNull(int col) const;

 private:
  friend class Handle;
  Stmt(Database* db, sqlite3_stmt* s, bool* in_use) : db_(db), s_(s), in_use_(in_use) {}
  Database* db_;
  sqlite3_stmt* s_;
  bool* in_use_;     // the cache entry's flag; null for a one-off statement
  int bind_rc_ = 0;  // first binding failure, reported by Step
};

class Txn;

// The right to use the connection, held by one caller at a time and given
// back on destruction. Statements run under the context it was acquired
// with; a finished context interrupts them.
class Handle {
 public:
  Handle(Handle&& o) noexcept;
  Handle& operator=(Handle&&) = delete;
  Handle(const Handle&) = delete;
  ~Handle();

  // A cached statement for a fixed SQL text (prepared on first use).
  base::Result<Stmt> Prepare(std::string_view sql_text);
  // Runs a batch of statements without parameters (schema, pragmas).
  base::Result<> ExecBatch(const std::string& sql_text);
  // Rows changed by the last INSERT, UPDATE or DELETE of this connection.
  int64_t Changes() const;
  int64_t LastInsertRowid() const;
  // BEGIN IMMEDIATE; the transaction rolls back unless committed.
  base::Result<Txn> Begin();

  // Statements from now on ignore the caller's context (steps that must run
  // once the write that matters has succeeded).
  void DetachContext();

 private:
  friend class Database;
  friend class Txn;
  explicit Handle(Database* db) : db_(db) {}
  Database* db_;
};

class Txn {
 public:
  Txn(Txn&& o) noexcept : h_(o.h_), done_(o.done_) { o.done_ = true; }
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  ~Txn();
  base::Result<> Commit();
  void Rollback();

 private:
  friend class Handle;
  explicit Txn(Handle* h) : h_(h) {}
  Handle* h_;
  bool done_ = false;
};

// The single connection with its statement cache. Thread-safe: Acquire
// serialises callers; everything else goes through the Handle.
class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens (creating when missing) the file read-write with foreign keys on.
  static base::Result<> Open(Database& db, const std::string& path);

  // Waits until the connection is free, the context ends (its error) or the
  // database is closed (ErrClosed); waiters are served first come, first
  // served. An already finished context fails at once.
  base::Result<Handle> Acquire(const base::Context& ctx);
  // As Acquire, but gives up its turn and returns no handle as soon as
  // give_up (called under the connection's lock) returns true.
  base::Result<std::optional<Handle>> AcquireUnless(const base::Context& ctx,
                                                    const std::function<bool()>& give_up);
  // Runs f under the connection's lock: for state that give_up predicates
  // read. With wake set, every waiter looks at its predicate again.
  template <class F>
  void WithLock(F&& f, bool wake = false) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    if (wake) cv_.notify_all();
  }
  // Waits, without a context, until done (called under the lock) is true.
  void WaitUntil(const std::function<bool()>& done);

  // Waits for the current holder, finalises the cached statements and closes
  // the connection. A closed or never opened database closes successfully.
  base::Result<> Close();

  bool open() const;

 private:
  friend class Handle;
  friend class Stmt;
  friend class Txn;
  static int OnProgress(void* self);
  void Release();
  base::Error ErrorFor(int rc) const;

  sqlite3* db_ = nullptr;
  struct Cached {
    sqlite3_stmt* stmt;
    bool in_use;
  };
  std::unordered_map<std::string, Cached> cache_;  // holder only
  std::optional<base::Context> ctx_;                       // holder only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  bool closed_ = false;
  // Callers are served in arrival order: each waits for its ticket, so a
  // caller that gives the connection back and asks again queues behind the
  // others instead of taking it straight back.
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::set<uint64_t> abandoned_;  // tickets of waiters that gave up
  void SkipAbandonedLocked();
  void AbandonLocked(uint64_t ticket);
};

}  // namespace sql
}  // namespace orv::nodestore
